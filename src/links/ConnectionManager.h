#pragma once
// Keeps one outbound TLS connection alive from a background thread of its
// own: connects, verifies the server against the host's trust anchors and
// a CA file, hands the connection to the owner's callback on that thread,
// and after the callback or a failed attempt connects again with a doubling
// wait. Other threads only start it, close it and read its flags.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "core/Logger.h"
#include "links/TlsConnection.h"

namespace quillon {

struct ReconnectSettings {
  std::string host;
  int port = 8006;
  // The wait after the next failed attempt; doubled after each up to the cap.
  std::chrono::milliseconds reconnect_delay{10000};
  std::chrono::milliseconds max_reconnect_delay{60000};
  // The first wait of a run of failures that follows a connection.
  std::chrono::milliseconds delay_after_connection{5000};
  // The pause after every connection that ended, so a server that accepts
  // and drops at once never makes a tight loop.
  std::chrono::milliseconds min_delay{1000};
  // A connection that ended sooner than this counts as a failed attempt for the back-off.
  std::chrono::milliseconds stable_after{30000};
  // Each wait is stretched or shrunk by up to this share, so many links spread out.
  double jitter = 0.2;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds io_timeout{45000};
  // The CA file added to the trust anchors, read anew at every attempt;
  // empty: stationsCA.crt in the asset folder.
  std::filesystem::path ca_file;
  // Also trust the host's default anchors.
  bool default_trust = true;
  LoggerClass* log = nullptr;
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
 public:
  // Called on the link's thread with a connected TLS connection in `sock()`;
  // returning ends that connection.
  using Callback = std::function<void(ConnectionManager&)>;

  static std::shared_ptr<ConnectionManager> create(Callback connection_success, ReconnectSettings settings);
  ~ConnectionManager();

  // Starts the link's thread once; the thread keeps the link alive until it ends.
  void start_connection();
  // Any thread, any number of times: no further attempt, and a connection in
  // use is woken (shut down); only the link's thread frees it.
  void close_connection();

  bool running() const { return running_.load(); }
  bool isConnected() const { return isConnected_.load(); }
  // The current connection, for the callback; null between connections.
  std::shared_ptr<TlsConnection> sock() const;
  const ReconnectSettings& settings() const { return settings_; }
  // The wait the next failed attempt will announce.
  std::chrono::milliseconds reconnect_delay() const;

  // Waits until the thread has ended; true when it has. For orderly shutdowns and tests.
  bool wait_until_ended(std::chrono::milliseconds limit);

 private:
  ConnectionManager(Callback connection_success, ReconnectSettings settings);
  bool _establish_connection();
  void _connection_loop();
  SSL_CTX* new_context();
  // Sleeps `delay` (with jitter) unless closed first; false when closed.
  bool wait(std::chrono::milliseconds delay);
  void back_off(const char* announcement);
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }

  const Callback connection_success_;
  const ReconnectSettings settings_;
  std::atomic<bool> running_{true};
  std::atomic<bool> isConnected_{false};
  std::atomic<bool> started_{false};

  mutable std::mutex mutex_;  // guards sock_, delay_, ended_ and the waits
  std::condition_variable wake_;
  std::shared_ptr<TlsConnection> sock_;
  std::chrono::milliseconds delay_;
  bool ended_ = false;
  std::mt19937 random_;
};

// Seconds as log lines give them: "5", "0.25".
std::string seconds_text(std::chrono::milliseconds delay);

}  // namespace quillon
