#pragma once
// A TCP port held by a listening socket of the test, as another program on
// the machine would hold it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/TestSupport.h"

namespace quillon::test {

class HeldPort {
 public:
  // On 127.0.0.1 (a free port below the ephemeral range, which outgoing
  // connections of other tests may take as soon as it is let go), or on
  // every address (`port`).
  HeldPort() : HeldPort(INADDR_LOOPBACK, free_tcp_port()) {}
  explicit HeldPort(int port) : HeldPort(INADDR_ANY, port) {}
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  HeldPort(std::uint32_t address, int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "could not hold port " << port;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  int fd_;
  int port_ = 0;
};

}  // namespace quillon::test
