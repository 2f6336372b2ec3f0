#include "Device/links/TCPConnection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "Device/exceptions.h"
#include "Device/links/ReplyLimits.h"

namespace quillon {

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
  if (whenGone_) whenGone_();
}

void TcpSocket::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void set_instrument_socket_options(int fd, std::chrono::milliseconds deadPeerAfter) {
  const int seconds = static_cast<int>(std::max<long long>(3, deadPeerAfter.count() / 1000));
  int on = 1, idle = std::max(1, seconds / 3), interval = std::max(1, seconds / 6), count = 3;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Unacknowledged data also ends the connection after that long.
  unsigned int user_timeout = static_cast<unsigned int>(seconds) * 1000u;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

TCPConnection::TCPConnection(std::shared_ptr<TcpSocket> socket, TcpLinkSettings settings)
    : ConnectionInterface(4000, 64), con(std::move(socket)), settings_(settings) {
  con_type = connectionEnum::TCP;
  clear_queue();
}

long long TCPConnection::until_dead() const {
  const long long since = unansweredSince_.load(std::memory_order_relaxed);
  if (since == 0) return -1;
  const long long now = Clock::now().time_since_epoch().count();
  const long long left = settings_.deadPeerAfter.count() - (now - since) / 1000000;
  return std::max(0LL, left);
}

void TCPConnection::lose_peer() {
  con->close();
  throw Disconnected();
}

void TCPConnection::lose_silent_peer() {
  con->close();
  throw Disconnected(TimeoutError::after(settings_.deadPeerAfter.count()).what());
}

void TCPConnection::throw_if_peer_closed() {
  if (peerClosed_.load(std::memory_order_relaxed)) lose_peer();
}

void TCPConnection::check_alive() {
  if (until_dead() == 0) lose_silent_peer();
}

void TCPConnection::write(std::string_view command, int timeout, bool) {
  if (con->closed()) throw Disconnected();
  check_alive();
  // One clock reading serves as the time the command went out and as the
  // start of the send's patience: most sends never wait.
  const auto now = Clock::now();
  if (unansweredSince_.load(std::memory_order_relaxed) == 0)
    unansweredSince_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  const char* data = command.data();
  std::size_t left = command.size();
  const auto patience = std::chrono::milliseconds(std::max(timeout, 1));
  auto deadline = now + patience;
  bool progressed = false;
  while (left > 0) {
    // The send is tried first: the socket almost always has room, so the
    // wait below runs only when the peer stops taking bytes.
    ssize_t n = ::send(con->fd(), data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EPIPE || e == ECONNRESET || e == ECONNABORTED || e == ETIMEDOUT) lose_peer();
      if (con->closed()) throw Disconnected();
      if (e != EAGAIN && e != EWOULDBLOCK) throw std::system_error(e, std::generic_category(), "send");
      // The patience counts from the last bytes the peer took.
      if (progressed) deadline = Clock::now() + patience;
      progressed = false;
      // A peer that stops reading must not hold the link: the write waits no
      // longer than a read would for the peer to take more bytes.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{con->fd(), POLLOUT, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait)));
      } while (r < 0 && errno == EINTR);
      if (con->closed()) throw Disconnected();
      if (r == 0) {
        check_alive();
        throw TimeoutError::after(patience.count(), "while sending");
      }
      continue;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    progressed = progressed || n > 0;
  }
}

std::string_view TCPConnection::next_bytes(int timeout, std::size_t most) {
  if (con->closed()) throw Disconnected();
  const long long dead = until_dead();
  if (dead == 0) lose_silent_peer();
  if (pendingAt_ == pendingEnd_) {
    long long wait = timeout < 0 ? 0 : timeout;
    const bool deadFirst = dead >= 0 && dead < wait;
    if (deadFirst) wait = dead;
    pollfd p{con->fd(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(wait));
    } while (r < 0 && errno == EINTR);
    if (con->closed()) throw Disconnected();
    if (r == 0) {
      if (deadFirst) lose_silent_peer();
      throw TimeoutError::after(wait);
    }
    if (r < 0) throw std::system_error(errno, std::generic_category(), "poll");
    // One receive takes all that has arrived; what is not handed out waits
    // in received_ for the next reads.
    ssize_t n;
    do {
      n = ::recv(con->fd(), received_.data(), received_.size(), 0);
    } while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    if (con->closed()) throw Disconnected();
    if (n < 0) {
      // Keep-alive or the user time-out gave up on the peer.
      if (error == ETIMEDOUT || error == ECONNRESET || error == EHOSTUNREACH) lose_peer();
      throw std::system_error(error, std::generic_category(), "recv");
    }
    pendingAt_ = 0;
    pendingEnd_ = static_cast<std::size_t>(n);
    if (n == 0) {
      peerClosed_.store(true, std::memory_order_relaxed);
      return {};
    }
  }
  // Bytes the peer sent count as its answer when they are handed out, as if
  // they had been received now.
  unansweredSince_.store(0, std::memory_order_relaxed);
  const std::size_t n = std::min(pendingEnd_ - pendingAt_, most);
  const std::string_view bytes(received_.data() + pendingAt_, n);
  pendingAt_ += n;
  return bytes;
}

std::string TCPConnection::read(int timeout) {
  return std::string(next_bytes(timeout, static_cast<std::size_t>(bufferSize)));
}

std::string TCPConnection::read_single(const std::string& command, bool, int timeout) {
  return in_transaction(*this, [&] {
    std::string reply;
    int empties = 0;
    write(command, timeout, false);
    while (reply.empty() || reply.back() != ';') {
      // All that arrived at once goes into the reply: most replies come in one piece.
      const std::string_view bytes = next_bytes(empties == 0 ? timeout : 200, received_.size());
      reply.append(bytes);
      check_reply_length(command, reply);
      if (!bytes.empty()) {
        empties = 0;
        continue;
      }
      if (++empties > 2) {
        if (reply.empty()) throw std::runtime_error("no readsingle data");
        break;
      }
    }
    return reply;
  });
}

void TCPConnection::clear_queue() {
  pendingAt_ = pendingEnd_ = 0;
  std::this_thread::sleep_for(settings_.drainPause);
  const int fd = con->fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || con->closed()) {
    throw std::system_error(EBADF, std::generic_category(), "clear_queue");
  }
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  char buf[4096];
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      drained += static_cast<std::size_t>(n);
      unansweredSince_.store(0, std::memory_order_relaxed);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
    break;
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::this_thread::sleep_for(settings_.drainPause);
  if (error != 0) throw std::system_error(error, std::generic_category(), "clear_queue");
}

}  // namespace quillon
