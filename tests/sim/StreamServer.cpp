#include "sim/StreamServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quillon::sim {

StreamServer::StreamServer(std::shared_ptr<Instrument> instrument, int fd)
    : instrument_(std::move(instrument)), fd_(fd), thread_([this] { run(); }) {}

StreamServer::~StreamServer() { stop(); }

void StreamServer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  close_fd();
}

void StreamServer::close_fd() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
  closed_.store(true);
}

bool StreamServer::send_all(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 50);
        if (stop_.load()) return false;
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
  auto pause = [this](int ms) {
    // Short steps so stop() is never held up by a slow reply.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, 0, 0};
      ::poll(&p, 1, std::min(ms, 10));
    }
  };
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // Peer gone; a pseudo-terminal reports EIO while no one has it open.
        if (n < 0 && errno == EIO) {
          pause(20);
          continue;
        }
        close_fd();
        return;
      }
      if (n < 0) continue;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    for (const auto& cmd : instrument_->frame(pending)) {
      ReplyPlan plan = instrument_->plan(cmd);
      if (plan.silent) continue;
      const std::string& reply = plan.reply;
      bool ok = true;
      if (plan.bytesPerSecond > 0) {
        for (std::size_t i = 0; ok && i < reply.size(); ++i) {
          ok = send_all(&reply[i], 1);
          pause(std::max(1, 1000 / plan.bytesPerSecond));
        }
      } else if (plan.pieceSize > 0) {
        for (std::size_t i = 0; ok && i < reply.size(); i += plan.pieceSize) {
          ok = send_all(reply.data() + i, std::min(plan.pieceSize, reply.size() - i));
          if (i + plan.pieceSize < reply.size()) pause(plan.gapMs);
        }
      } else if (!reply.empty()) {
        ok = send_all(reply.data(), reply.size());
      }
      if (plan.drop || !ok) {
        close_fd();
        return;
      }
      if (stop_.load()) return;
    }
  }
}

}  // namespace quillon::sim
