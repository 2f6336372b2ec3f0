#include "Device/links/SerialConnection.h"

#include "Device/links/ReplyLimits.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "Device/exceptions.h"
#include "core/Logger.h"
#include "host/SerialPortOpen.h"

namespace quillon {

namespace {
constexpr int kWriteTimeoutMs = 5000;
}

SerialConnection::SerialConnection(const std::string& name) : ConnectionInterface(4000, 64), name_(name) {
  fd_ = open_serial_port(name, SerialPortSettings{B115200, true});
  clear_queue();
}

SerialConnection::~SerialConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void SerialConnection::write(std::string_view command, int, bool) {
  if (!usb_mutex.held()) {
    logger().error("write without begin_transaction");
    throw std::runtime_error("write without begin_transaction");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
  const char* data = command.data();
  std::size_t left = command.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::system_error(errno, std::generic_category(), "serial write");
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw TimeoutError::after(kWriteTimeoutMs, "while sending");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1);
  }
}

std::string SerialConnection::read(int timeout) {
  if (!usb_mutex.held()) {
    logger().error("read without begin_transaction");
    throw std::runtime_error("read without begin_transaction");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout));
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    int waiting = 0;
    if (::ioctl(fd_, FIONREAD, &waiting) != 0) throw std::system_error(errno, std::generic_category(), "serial read");
    if (waiting > 0) {
      std::string out(static_cast<std::size_t>(waiting), '\0');
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::system_error(errno, std::generic_category(), "serial read");
      if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        return out;
      }
    }
    // Wait for input rather than spinning; wakes as soon as bytes arrive.
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    ::poll(&p, 1, std::max(1, std::min(left, 50)));
  }
  throw TimeoutError::after(std::max(0, timeout));
}

std::string SerialConnection::read_single(const std::string& command, bool, int timeout) {
  return in_transaction(*this, [&] {
    std::string reply;
    write(command, timeout, false);
    while (reply.empty() || reply.back() != ';') {
      reply += read(timeout);
      check_reply_length(command, reply);
    }
    return reply;
  });
}

void SerialConnection::clear_queue() { ::tcflush(fd_, TCIOFLUSH); }

}  // namespace quillon
