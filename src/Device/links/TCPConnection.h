#pragma once
// The byte link to an instrument that connected over TCP. Replies end at the
// protocol's closing ';'. Disconnected once the socket is closed on this side
// or a send finds the peer gone.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"

namespace quillon {

// An accepted socket shared by the server and its link. close() shuts it
// down at once (waking any thread inside it); the descriptor itself is
// released with the last owner, so no thread ever uses a reused number.
class TcpSocket {
 public:
  // `whenGone` runs once the socket is closed for good, so the one that
  // accepted it can let go of its note of it.
  explicit TcpSocket(int fd, std::string peer = {}, std::function<void()> whenGone = {})
      : fd_(fd), peer_(std::move(peer)), whenGone_(std::move(whenGone)) {}
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  int fd() const { return fd_; }
  void close();
  bool closed() const { return closed_.load(); }
  const std::string& peer() const { return peer_; }

 private:
  int fd_;
  std::string peer_;
  std::function<void()> whenGone_;
  std::atomic<bool> closed_{false};
};

struct TcpLinkSettings {
  // Pause before and after draining a new link (1 s each).
  std::chrono::milliseconds drainPause{1000};
  // A peer that sends nothing for this long while a command waits for its
  // reply (or that stops taking our bytes) is taken for gone: it lost power
  // or froze without closing.
  std::chrono::milliseconds deadPeerAfter{30000};
};

// Short keep-alive timers and a send time-out on an accepted socket, so the
// kernel also reports a peer that vanished from the network.
void set_instrument_socket_options(int fd, std::chrono::milliseconds deadPeerAfter);

class TCPConnection : public ConnectionInterface {
 public:
  // Drains whatever the instrument sent before (at least 2 x drainPause).
  explicit TCPConnection(std::shared_ptr<TcpSocket> con, TcpLinkSettings settings = {});

  void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
  // 1 to 64 bytes as soon as any arrive (or are left from an earlier
  // receive); empty when the peer closed its side; TimeoutError when nothing
  // came in time.
  std::string read(int timeout = 1000) override;
  void begin_transaction() override { mutex.begin(); }
  void end_transaction() override { mutex.end(); }
  std::string read_single(const std::string& command, bool add_to_Log = true, int timeout = 5000) override;
  void clear_queue() override;

  const std::shared_ptr<TcpSocket>& socket() const { return con; }
  double nominal_bytes_per_second() const override { return 1024.0 * 1024.0; }
  void throw_if_peer_closed() override;

  std::shared_ptr<TcpSocket> con;
  TransactionLock mutex;

 private:
  using Clock = std::chrono::steady_clock;
  // Closes the link and throws Disconnected once the peer has been silent
  // past deadPeerAfter with a command outstanding.
  void check_alive();
  // Milliseconds left until the peer counts as gone (-1: nothing outstanding).
  long long until_dead() const;
  [[noreturn]] void lose_peer();
  // The same for a peer silent past deadPeerAfter: the failure says so.
  [[noreturn]] void lose_silent_peer();
  // At most `most` of the bytes received: those left from an earlier
  // receive, else what one receive brings within `timeout` ms. Empty when the
  // peer closed its side. Valid until the next call.
  std::string_view next_bytes(int timeout, std::size_t most);

  // Bytes asked of the socket at once: a whole poll reply in one call.
  static constexpr std::size_t kReceiveSize = 4096;

  TcpLinkSettings settings_;
  // Steady-clock nanoseconds of the first command sent since the peer last
  // sent a byte; 0 when nothing is outstanding. A time stamp that orders no
  // other data, so it is read and written without a fence.
  std::atomic<long long> unansweredSince_{0};
  // The last receive; bytes pendingAt_ to pendingEnd_ are not yet handed
  // out. Used inside the caller's transaction (clear_queue drops them). The
  // two ends come first, beside the other fields every exchange reads: behind
  // the buffer they would be one more cold cache line, on another page.
  std::size_t pendingAt_ = 0;
  std::size_t pendingEnd_ = 0;
  std::atomic<bool> peerClosed_{false};  // a receive met the peer's end of stream
  std::array<char, kReceiveSize> received_{};
};

}  // namespace quillon
