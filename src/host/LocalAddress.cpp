#include "host/LocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillon {

std::string get_local_address() { return get_local_address(kLocalAddressProbe, 80); }

std::string get_local_address(const std::string& probe_address, int port) {
  const std::string fallback = "127.0.0.1";
  if (port <= 0 || port > 65535) return fallback;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, probe_address.c_str(), &target.sin_addr) != 1) return fallback;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::string result = fallback;
  // A UDP connect sends nothing; it only makes the kernel choose the route.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.sin_family == AF_INET &&
        own.sin_addr.s_addr != htonl(INADDR_ANY)) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) result = text;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace quillon
