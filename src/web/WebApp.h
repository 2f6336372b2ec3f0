#pragma once
// The web front: the browser-facing HTTP(S) server of the pages, the API
// forwarding with the sign-in cookie, the readiness probe and the support
// archive. `run` starts it on a listener thread of its own; each browser
// connection is served on a thread of its own (up to a bound), so one slow
// forward or archive never holds the other pages.
#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UserInterface/AdmissionSettings.h"
#include "core/Mutex.h"
#include "web/SystemInfoText.h"
#include "web/WebFrontServices.h"

namespace quillon {

class Config;
class TokenManager;

struct WebAppSettings {
  std::filesystem::path assets;      // holds "templates" and "static"
  std::filesystem::path dataFolder;  // logs/, database.db, the archives
  std::filesystem::path certFile = "certificates/cert.pem";
  std::filesystem::path keyFile = "certificates/key.pem";
  std::string unitSerial;  // QG500Serial; empty on other hosts
  std::string version;     // quillonVersion
  bool alwaysToken = true;
  // The unit's multicast-DNS name, the host part of its address.
  std::string unitHostName = "quillon.local";
  // More names the unit is reached by (the installation setting
  // "webFrontHostNames"): a request's Host must name the unit.
  std::vector<std::string> hostNames;
  // The host's own addresses; unset: looked up from its interfaces.
  std::function<std::vector<std::string>()> ownAddresses;
  // Test hook: the port tried first instead of 80 (443 with TLS).
  std::optional<int> firstPort;
  std::function<int(int)> choosePort;  // get_available_port
  // Binds the listening socket; a test hook acts out a refused port.
  std::function<void(boost::asio::ip::tcp::acceptor&, const boost::asio::ip::tcp::endpoint&)> bind;
  // Test hook: the address every caller is taken to come from (page
  // choice, forwarding, archive access), so a browser on the loopback
  // interface can act out a remote one.
  std::optional<std::string> callerAddress;
  // The public address service; none: the pages get no public address.
  std::optional<std::string> publicAddressUrl;
  std::chrono::milliseconds publicAddressTimeout{3000};
  std::chrono::milliseconds forwardTimeout{60000};
  std::chrono::milliseconds forwardFailurePause{1000};
  // Running counts over a forwarded reply: an answer read whole, and a file
  // passed on (an instrument disk holds files of up to 4 GiB).
  std::uint64_t forwardMaxReplyBytes = 256ull * 1024 * 1024;
  std::uint64_t forwardMaxFileBytes = 5ull * 1024 * 1024 * 1024;
  // Between requests of one connection (the first one must be read whole
  // within the admission's deadline).
  std::chrono::milliseconds idleDeadline{15000};
  // A reply the browser takes no byte of for this long is dropped and its
  // connection closed.
  std::chrono::milliseconds writeDeadline{5000};
  // The bytes held for requests and replies in flight, in sum over the
  // connections, and how long a request waits for room before its 503.
  DoorMemory memory = kWebFrontMemory;
  std::size_t maxBodyBytes = 4 * 1024 * 1024;
  std::size_t maxHeaderBytes = 16 * 1024;
  // Connections open at once, the local share, the per-address bound and
  // the deadline of a first request; an idle or slow one is closed to make
  // room for a newcomer when the front is full.
  AdmissionLimits admission = kWebFrontAdmission;
  std::size_t maxJsonDepth = 64;
  std::chrono::milliseconds archivePause{1000};
  SystemInfoSources systemInfo;
  std::function<std::string()> localAddress;  // get_local_address
  Config* config = nullptr;                    // required
  TokenManager* tokens = nullptr;              // the process store when null
};

class WebApp {
 public:
  WebApp(WebAppSettings settings, WebFrontServices& services);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Starts serving (a running server is replaced) and returns the address.
  // Throws when no port can be had or the server cannot be made.
  std::string run();
  // Ends the listener; a request in progress completes on its own thread,
  // and stop never waits for it.
  void stop();
  void set_manager_initialized();

  bool manager_initialized() const { return manager_initialized_.load(); }
  // The listening port and scheme while running.
  std::optional<int> port() const;
  bool usesTls() const;
  // Threads serving a connection now; each goes as its connection ends.
  std::size_t connection_threads() const;

  struct Shared;

 private:
  struct Listener;
  std::shared_ptr<Shared> shared_;
  std::atomic<bool> manager_initialized_{false};
  // Run and stop from any thread; taken before Shared::mutex.
  mutable Mutex run_mutex_;
  std::unique_ptr<Listener> listener_ QUILLON_GUARDED_BY(run_mutex_);
};

}  // namespace quillon
