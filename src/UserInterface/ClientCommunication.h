#pragma once
// The HTTP API server: one POST per connection carries one request
// envelope (a JSON body or the form field "payload"), answered over
// HTTP/1.0 with the JSON reply or a streamed file, then closed; a file
// without a known length goes to an HTTP/1.1 client as an HTTP/1.1 chunked
// reply, so a transfer that breaks off shows as cut. TLS when both
// certificate files exist. Each connection has a thread of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "UserInterface/AdmissionSettings.h"
#include "core/JsonText.h"
#include "core/Mutex.h"
#include "host/WhoMayCall.h"

namespace quillon {

class InterpretInterface;
class Request;
class ReusedThreads;

// Bodies above this are refused (413) and the connection closed.
inline constexpr std::size_t kMaxRequestBodyBytes = 4 * 1024 * 1024;

struct HttpServerOptions {
  std::string bindAddress = "0.0.0.0";
  std::filesystem::path certFile = "certificates/cert.pem";
  std::filesystem::path keyFile = "certificates/key.pem";
  std::size_t maxBodyBytes = kMaxRequestBodyBytes;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Connections open at once, the local share, the per-address bound and
  // the deadline for the whole request (TLS handshake, head and body). Past
  // a bound a connection gets 503, unless an unfinished one makes room.
  AdmissionLimits admission = kHttpApiAdmission;
  // The bytes held for requests and replies in flight, in sum over the
  // connections, and how long a request waits for room before its 503.
  DoorMemory memory = kHttpApiMemory;
  // A reply the client takes no byte of for this long is dropped and its
  // connection closed (a client that stops reading).
  std::chrono::milliseconds writeDeadline{5000};
  // After a reply to a request not read whole (a refused body), what the
  // client still sends is swallowed for at most this long before closing.
  std::chrono::milliseconds closingDrain{2000};
  // A streamed file with no chunk waiting is looked at again after this;
  // each look with nothing to send also checks that the client is still there.
  std::chrono::milliseconds fileLookInterval{1000};
  // After a failed accept (no descriptors left) the next try waits this
  // long, doubling up to the maximum.
  std::chrono::milliseconds acceptRetryFirst{50};
  std::chrono::milliseconds acceptRetryMax{1000};
  // The thread of an ended connection waits this long for the next one
  // (instead of ending), with at most this many waiting at a time.
  std::chrono::milliseconds threadReuseWait{5000};
  std::size_t maxWaitingThreads = 64;
  // The unit's own web origins, asked once per request that carries an
  // Origin. Unset: this server's own port only.
  std::function<OwnWebOrigins()> ownOrigins;
};

class ClientCommunication {
 public:
  // Answers the port for `restart` (the first free one from the setting
  // "tcpPort"); may throw, which leaves the server stopped.
  using PortChooser = std::function<int()>;

  ClientCommunication(int port, InterpretInterface& interpretInterface, HttpServerOptions options = {},
                      PortChooser choosePort = {});
  // Stops listening and ends the connections still open.
  ~ClientCommunication();
  ClientCommunication(const ClientCommunication&) = delete;
  ClientCommunication& operator=(const ClientCommunication&) = delete;

  // start() with the constructor's port.
  void initialize();
  // Binds and serves on a thread of its own; does nothing while serving.
  // A port of 0 keeps the current one. A failed bind or TLS set-up is
  // logged and leaves the server stopped (a later start tries again).
  void start(int port = 0);
  // Ends the serve loop and frees the port; open connections run to their end.
  void stop();
  // stop, choose the port, start. Listener of RESTART_TCP.
  void restart();

  // Both read without the server's lock (a settings check asks them while
  // it holds the configuration's).
  int port() const;
  bool serving() const;
  bool usesTls() const;
  std::size_t activeConnections() const;
  std::size_t peakConnections() const;
  // Connections answered 503 because a bound was reached.
  std::size_t refusedConnections() const;
  // Unfinished connections closed to make room for a newer one.
  std::size_t evictedConnections() const;
  // Accepts that failed (say, no descriptors left) and were tried again.
  std::size_t failedAccepts() const;
  // The bytes the connections hold now, and the most held at once.
  std::size_t memoryHeld() const;
  std::size_t memoryPeak() const;

  struct Shared;

 private:
  struct Listener;
  void stopLocked() QUILLON_REQUIRES(mutex_);
  void startLocked(int port) QUILLON_REQUIRES(mutex_);

  // Start, stop and restart one at a time. The port chooser (which reads the
  // configuration) runs under it; let go before Shared::mutex is taken.
  mutable Mutex mutex_;
  std::atomic<int> port_;
  std::atomic<bool> serving_{false};  // written under mutex_ with listener_
  PortChooser choosePort_;
  std::shared_ptr<Shared> shared_;
  // The connections' threads, kept across connections (and restarts).
  std::shared_ptr<ReusedThreads> threads_;
  std::unique_ptr<Listener> listener_ QUILLON_GUARDED_BY(mutex_);
};

// The caller's address: the peer, or on a loopback peer the address that
// "X-Forwarded-For" (else "X-Real-IP") names, when it holds exactly one
// valid IP address.
std::string forwarded_client_address(const std::string& peer, const std::string& forwardedFor,
                                     const std::string& realIp);

// URL-encoded form decoding: the first non-empty value of `field`.
std::optional<std::string> form_field(const std::string& body, const std::string& field);

// The envelope a POST body carries: the body read as JSON, or when that fails
// for any reason, the form field "payload" read as JSON. Throws with a text
// for the log (never quoting the body) when neither holds.
Json parse_post_body(const std::string& body);

// The web front forwards a page's body as it came and names the browser's
// sign-in cookie in this header; taken only from a loopback peer, as the
// forwarded caller's address is.
inline constexpr const char* kForwardedSessionTokenHeader = "X-Quillon-Session-Token";

// One POST body from `caller` (a page of `site`) through the dispatcher: the request, its reply
// complete (or switched to a streamed file). `sessionToken` (empty: none)
// is the request's token when the body gives none that is set. Throws like
// parse_post_body and when the value cannot become a request.
std::unique_ptr<Request> handle_post_body(InterpretInterface& dispatcher, const std::string& body,
                                          const std::string& caller, CallerSite site = CallerSite::noOrigin,
                                          const std::string& sessionToken = {});

}  // namespace quillon
