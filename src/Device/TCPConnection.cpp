/*
 * Carries commands and replies over one connected socket. Building a TCPConnection first drains
 * what the peer has already sent; after that read_single writes a command and gathers chunks from
 * read until the reply ends in ';'. A socket closed from another thread shows up as Disconnected
 * in write and read.
 */
#include "TCPConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "exceptions.h"

namespace quillon {

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void TcpSocket::close() {
  // Only shuts the link down, which wakes a thread blocked in poll or recv. The descriptor stays
  // open until the destructor, so its number cannot be reused while such a thread still holds the
  // socket.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

TCPConnection::TCPConnection(std::shared_ptr<TcpSocket> socket, TcpLinkSettings settings)
    : ConnectionInterface(4000, 64), con(std::move(socket)), settings_(settings) {
  con_type = connectionEnum::TCP;
  clear_queue();
}

void TCPConnection::write(std::string_view command, int, bool) {
  if (con->closed()) throw Disconnected();
  const char* data = command.data();
  std::size_t left = command.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a lost peer into EPIPE instead of a signal that would end the process.
    // send may take only part: with 4 of 10 bytes sent, the next pass sends the remaining 6.
    ssize_t n = ::send(con->fd(), data, left, MSG_NOSIGNAL);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EPIPE || e == ECONNRESET || e == ECONNABORTED) {
        // The peer is gone: close our side too so the socket is not kept.
        con->close();
        throw Disconnected();
      }
      if (con->closed()) throw Disconnected();
      throw std::system_error(e, std::generic_category(), "send");
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string TCPConnection::read(int timeout) {
  if (con->closed()) throw Disconnected();
  pollfd p{con->fd(), POLLIN, 0};
  int r;
  do {
    // poll would wait forever on a negative timeout, so it becomes 0.
    r = ::poll(&p, 1, timeout < 0 ? 0 : timeout);
  } while (r < 0 && errno == EINTR);
  // Comes before r is judged, since a shutdown also makes poll report the socket as ready.
  if (con->closed()) throw Disconnected();
  if (r == 0) throw TimeoutError("timed out");
  if (r < 0) throw std::system_error(errno, std::generic_category(), "poll");
  char buf[64];
  ssize_t n;
  do {
    n = ::recv(con->fd(), buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(bufferSize)), 0);
  } while (n < 0 && errno == EINTR);
  if (con->closed()) throw Disconnected();
  if (n < 0) throw std::system_error(errno, std::generic_category(), "recv");
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string TCPConnection::read_single(const std::string& command, bool, int timeout) {
  return in_transaction(*this, [&] {
    std::string reply;
    int empties = 0;
    write(command, timeout, false);
    while (reply.empty() || reply.back() != ';') {
      std::string chunk = read(empties == 0 ? timeout : 200);
      reply += chunk;
      if (!chunk.empty()) {
        empties = 0;
        continue;
      }
      // read returns an empty chunk when the peer has ended its side; silence throws TimeoutError
      // instead. The third empty chunk in a row ends the wait, and whatever has arrived by then is
      // the reply.
      if (++empties > 2) {
        if (reply.empty()) throw std::runtime_error("no readsingle data");
        break;
      }
    }
    return reply;
  });
}

void TCPConnection::clear_queue() {
  std::this_thread::sleep_for(settings_.drainPause);
  const int fd = con->fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || con->closed()) {
    throw std::system_error(EBADF, std::generic_category(), "clear_queue");
  }
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Kept rather than thrown at once, so that the socket is back in blocking mode before the
  // failure passes on.
  int error = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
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
