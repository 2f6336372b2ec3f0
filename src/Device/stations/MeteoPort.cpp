/*
 * Drives a serial line through a non-blocking descriptor, with the waiting done in poll. Each poll
 * also watches a pipe, so close, called from another thread, can end a wait early: it sets the
 * closed flag and then writes one byte to the pipe. The reading and writing loops look at the flag
 * after each main wait and throw once it is set. The descriptors themselves are freed in the
 * destructor.
 */
#include "Device/stations/MeteoPort.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace quillon {

SerialMeteoPort::SerialMeteoPort(const std::string& device) : device_(device) {
  // O_NONBLOCK keeps open from waiting for a carrier and makes later reads and writes return at
  // once; O_NOCTTY keeps the line from becoming the process's controlling terminal.
  fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "could not open port " + device);
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) {
    // Saved first because close may overwrite errno. The descriptor is closed by hand, as no
    // destructor runs for an object whose constructor throws.
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "could not configure port " + device);
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  // The pipe is made only after the settings were accepted, so whichever call fails there is just
  // fd_ to release.
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "could not configure port " + device);
  }
}

SerialMeteoPort::~SerialMeteoPort() {
  if (fd_ >= 0) ::close(fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void SerialMeteoPort::close() {
  // The exchange lets a single caller through, however often close is called. The flag is set
  // before the byte is sent, so a woken thread already sees it. Nobody reads the byte, so the pipe
  // stays readable and wakes later polls too.
  if (closed_.exchange(true)) return;
  const char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void SerialMeteoPort::write(std::string_view bytes) {
  if (closed_.load()) throw std::runtime_error("port " + device_ + " is closed");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "writing to " + device_);
    // Looked at only when a write took nothing, so the five seconds cover the whole call but do
    // not cut off one that is still making progress.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("write timeout on " + device_);
    pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, 50);
    if (closed_.load()) throw std::runtime_error("port " + device_ + " is closed");
  }
}

std::string SerialMeteoPort::read(std::size_t max, std::chrono::milliseconds timeout) {
  if (closed_.load()) throw std::runtime_error("port " + device_ + " is closed");
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[256];
  while (out.size() < max) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A remainder under one millisecond rounds down to zero and ends the call. A timeout of zero
    // therefore returns empty without looking at the port.
    if (left <= 0) break;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left));
    if (closed_.load()) throw std::runtime_error("port " + device_ + " is closed");
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "reading from " + device_);
    }
    if (r == 0) break;
    if (p[0].revents & (POLLERR | POLLNVAL)) throw std::runtime_error("port " + device_ + " failed");
    // Bounded by what is still wanted, so surplus bytes stay in the driver for the next call.
    const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, max - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "reading from " + device_);
    } else if (n == 0 || (p[0].revents & POLLHUP)) {
      // The other side is gone (an adapter pulled, a terminal closed): no busy loop.
      pollfd w{wake_[0], POLLIN, 0};
      ::poll(&w, 1, 20);
    }
  }
  return out;
}

}  // namespace quillon
