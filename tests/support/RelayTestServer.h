#pragma once
// A TLS server on 127.0.0.1 that stands in for the cloud relay service: it
// accepts the gateway's links and hands each to the test, which sends
// requests and reads the framed replies. It can also drop every connection
// at once, stall (accept and never answer) or refuse (stop listening).
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/NetNamespace.h"

namespace quillon::test {

// One accepted relay connection, used by the test thread only.
class RelaySession {
 public:
  RelaySession(int fd, SSL* ssl);
  ~RelaySession();
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;

  void send(const std::string& bytes);
  // Exactly `n` bytes, or fewer when the limit passes or the peer closes.
  std::string read_exactly(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Bytes until `tail` has arrived (included), or what came within the limit.
  std::string read_until(const std::string& tail, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True once the peer has closed (within the limit).
  bool peer_closed(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void close();
  // Ends the TCP connection without a TLS close notification.
  void drop_without_notice();

 private:
  // Reads while `wanting` the bytes so far, within the limit.
  std::string read_while(const std::function<bool(const std::string&)>& wanting, std::chrono::milliseconds limit);
  // One read of what is there; "" on close, nullopt when nothing came in time.
  std::optional<std::string> read_some(std::chrono::milliseconds limit);
  int fd_;
  SSL* ssl_;
};

class RelayTestServer {
 public:
  enum class Mode { Serve, DropAtOnce, DropAfterHandshake, Stall };

  // `where`: listen on that namespace's inside address instead of 127.0.0.1.
  RelayTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                  const NetNamespace* where = nullptr);
  ~RelayTestServer();

  int port() const { return port_; }
  void set_mode(Mode mode);
  // Stops listening (connections are refused) / listens again on the same port.
  void refuse();
  void listen_again();

  // The next served connection, or null when none came within the limit.
  std::unique_ptr<RelaySession> next_session(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // TCP connections accepted so far, and when.
  int accepted() const;
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;

 private:
  void listen_on(int port);
  void accept_loop();
  void handle(int fd);

  const NetNamespace* where_ = nullptr;
  SSL_CTX* context_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int listener_ = -1;
  Mode mode_ = Mode::Serve;
  std::deque<std::unique_ptr<RelaySession>> sessions_;
  std::vector<int> stalled_;
  std::vector<std::chrono::steady_clock::time_point> accept_times_;
  std::thread thread_;
};

}  // namespace quillon::test
