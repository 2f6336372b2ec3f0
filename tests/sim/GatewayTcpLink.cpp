#include "sim/GatewayTcpLink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon::sim {

namespace {

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

GatewayTcpLink::GatewayTcpLink(std::shared_ptr<Instrument> instrument, std::chrono::milliseconds wait)
    : instrument_(std::move(instrument)) {
  const int port = free_loopback_port();
  TcpServerSettings s;
  s.port = [port] { return port; };
  s.bindAddress = "127.0.0.1";
  s.pass = std::chrono::milliseconds(20);
  s.link.drainPause = std::chrono::milliseconds(10);
  server_ = std::make_unique<TCPMonitor>(
      [this](std::shared_ptr<TCPConnection> l) {
        std::lock_guard lock(mutex_);
        arrived_ = std::move(l);
        cv_.notify_all();
      },
      s);
  server_->restart();
  dialer_ = std::make_unique<TcpDialer>(instrument_, port);
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, wait, [this] { return arrived_ != nullptr; });
  link = arrived_;
}

GatewayTcpLink::~GatewayTcpLink() {
  if (dialer_) dialer_->stop();
  if (server_) server_->stop();
}

}  // namespace quillon::sim
