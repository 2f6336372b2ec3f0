/*
 * Serves an instrument on one descriptor from a background thread: it reads bytes, has them framed
 * into commands and sends each planned reply. The thread ends when the peer goes, a rule drops the
 * link or stop() is called. A stop flag and an eventfd cut its waits short, and close_fd() runs
 * the closed callback once, whichever side gets there first.
 */
#include "sim/StreamServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quillon::sim {

namespace {
int make_wake_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}
}  // namespace

// The thread starts during construction, so every member run() uses must be declared before
// thread_.
StreamServer::StreamServer(std::shared_ptr<Instrument> instrument, int fd, std::function<void()> on_closed)
    : instrument_(std::move(instrument)), fd_(fd), wake_(make_wake_fd()), on_closed_(std::move(on_closed)),
      thread_([this] { run(); }) {}

StreamServer::~StreamServer() {
  stop();
  ::close(wake_);
}

void StreamServer::stop() {
  stop_.store(true);
  std::uint64_t one = 1;
  // The counter is never read back, so from here on every poll returns at once.
  [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close_fd();
}

void StreamServer::close_fd() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  // This can run on the serving thread, so the callback must not call stop(), which would join its
  // own thread.
  if (!closed_.exchange(true) && on_closed_) on_closed_();
}

// False means only that stop() was called; a time-out returns true just like an event. A time of
// -1 waits without limit.
bool StreamServer::wait_for(short events, int ms) {
  // With no events only stop() ends the wait early (a hung-up stream would
  // end it at once).
  pollfd p[2] = {{events ? fd_ : -1, events, 0}, {wake_, POLLIN, 0}};
  while (!stop_.load()) {
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    return !stop_.load();
  }
  return false;
}

bool StreamServer::send_all(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    // A pseudo-terminal is not a socket, so send() refuses it and write() takes over.
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_for(POLLOUT, -1)) return false;
        continue;
      }
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void StreamServer::run() {
  std::string pending;
  char buf[4096];
  // A pause between reply pieces that stop() cuts short.
  auto pause = [this](int ms) { wait_for(0, ms); };
  while (!stop_.load()) {
    if (!wait_for(POLLIN, -1)) return;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      // Peer gone; a pseudo-terminal reports EIO while no one has it open.
      if (n < 0 && errno == EIO) {
        // Without the pause this would spin, since poll reports the hang-up immediately.
        pause(20);
        continue;
      }
      close_fd();
      return;
    }
    if (n < 0) continue;
    pending.append(buf, static_cast<std::size_t>(n));
    for (const auto& cmd : instrument_->frame(pending)) {
      ReplyPlan plan = instrument_->plan(cmd);
      if (plan.silent) continue;
      const std::string& reply = plan.reply;
      bool ok = true;
      if (plan.bytesPerSecond > 0) {
        // Paced by the clock, not by a pause per byte, so the rate holds
        // above a byte per millisecond too: each millisecond sends what is due.
        const auto began = std::chrono::steady_clock::now();
        for (std::size_t sent = 0; ok && sent < reply.size();) {
          const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
          // At least one more byte is always due, so slow rates still advance. At 2000 bytes per
          // second, 10 ms makes 20 bytes due.
          const auto due = std::min(reply.size(), std::max<std::size_t>(
                                                      sent + 1, static_cast<std::size_t>(elapsed * plan.bytesPerSecond)));
          ok = send_all(reply.data() + sent, due - sent);
          sent = due;
          if (sent < reply.size()) pause(std::max(1, 1000 / plan.bytesPerSecond));
        }
      } else if (plan.pieceSize > 0) {
        for (std::size_t i = 0; ok && i < reply.size(); i += plan.pieceSize) {
          ok = send_all(reply.data() + i, std::min(plan.pieceSize, reply.size() - i));
          // No gap follows the last piece.
          if (i + plan.pieceSize < reply.size()) pause(plan.gapMs);
        }
      } else if (!reply.empty()) {
        ok = send_all(reply.data(), reply.size());
      }
      // Comes after sending, so half a reply still goes out before the close.
      if (plan.drop || !ok) {
        close_fd();
        return;
      }
      if (stop_.load()) return;
    }
  }
}

}  // namespace quillon::sim
