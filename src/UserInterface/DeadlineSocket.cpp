/*
 * Reads and writes a non-blocking socket by trying the system call first and polling only when the
 * kernel says it would block. The wait combines the deadline, the cancel flag and readiness, and
 * the transfer is tried again after it. Errors come back as codes with a count of 0.
 */
#include "UserInterface/DeadlineSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillon {

namespace {

boost::system::error_code system_error_code(int number) {
  return {number, boost::system::system_category()};
}

}  // namespace

// Calls never block: every wait is poll's, bounded by the deadline.
DeadlineSocket::DeadlineSocket(int descriptor) : descriptor_(descriptor) {}

DeadlineSocket::~DeadlineSocket() { close(); }

void DeadlineSocket::cancel() {
  // The flag is set before the shutdown, so a poll woken by it finds the flag and reports a
  // cancel, not readiness.
  cancelled_.store(true);
  // Wakes a poll in progress on the connection's thread.
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
}

void DeadlineSocket::shutdown_send() {
  if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_WR);
}

void DeadlineSocket::close() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  // Makes a second close, such as the destructor's after an explicit one, do nothing.
  descriptor_ = -1;
}

boost::system::error_code DeadlineSocket::wait(short events) {
  for (;;) {
    if (cancelled_.load()) return boost::asio::error::operation_aborted;
    const auto now = Clock::now();
    if (now >= deadline_) return boost::beast::error::timeout;
    int timeout = -1;
    if (deadline_ != Clock::time_point::max()) {
      // Rounded up, so the wait never ends just short of the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      // Capped to fit poll's int. With 2,500 seconds left, poll runs for 1,000, 1,000 and then 500
      // seconds, as a return of 0 goes round the loop again.
      timeout = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
    }
    pollfd entry{descriptor_, events, 0};
    const int ready = ::poll(&entry, 1, timeout);
    // Readiness includes a hang-up or socket error, which the caller's next system call then
    // reports.
    if (ready > 0) return cancelled_.load() ? boost::system::error_code(boost::asio::error::operation_aborted)
                                            : boost::system::error_code();
    if (ready < 0 && errno != EINTR) return system_error_code(errno);
  }
}

std::size_t DeadlineSocket::receive(iovec* pieces, std::size_t count, boost::system::error_code& ec) {
  ec = {};
  if (descriptor_ < 0) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  // Answered before the read, whose 0 would otherwise be taken for the end of the stream.
  if (count == 0) return 0;
  for (;;) {
    if (cancelled_.load()) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    const ssize_t got = ::readv(descriptor_, pieces, static_cast<int>(count));
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = system_error_code(errno);
      return 0;
    }
    if ((ec = wait(POLLIN))) return 0;
  }
}

std::size_t DeadlineSocket::send(const iovec* pieces, std::size_t count, boost::system::error_code& ec) {
  ec = {};
  if (descriptor_ < 0) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  for (;;) {
    if (cancelled_.load()) {
      ec = boost::asio::error::operation_aborted;
      return 0;
    }
    // Without this flag, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default. It comes back as an error code instead.
    const ssize_t put = ::sendmsg(descriptor_, &message, MSG_NOSIGNAL);
    // May be fewer bytes than offered; the caller sends the rest.
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = system_error_code(errno);
      return 0;
    }
    if ((ec = wait(POLLOUT))) return 0;
  }
}

}  // namespace quillon
