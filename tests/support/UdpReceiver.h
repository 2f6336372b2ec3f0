#pragma once
// A UDP socket bound to a free port on 127.0.0.1, for datagrams the gateway sends.
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/UdpSocket.h"

namespace quillon::test {

class UdpReceiver {
 public:
  int port() const { return socket_.port(); }
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!socket_.readable(limit)) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  UdpSocket socket_;
};

}  // namespace quillon::test
