/*
 * Finds out whether a port can be opened by really binding a throwaway IPv4 socket to it, and
 * turns the result into short texts. The free-port test runs the host's port check first and binds
 * only when that passes.
 */
#include "core/PortProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/HostHelpers.h"

namespace quillon {

std::string bind_error_text(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case EADDRINUSE:
      return "already in use";
    case EADDRNOTAVAIL:
      return "the address is not on this machine";
    default:
      return std::generic_category().message(error);
  }
}

std::optional<std::string> port_bind_problem(int port, const std::string& address) {
  // Port 0 has to be refused here, as a bind to it succeeds on a port the system picks.
  if (port < 1 || port > 65535) return "not a port number";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes dotted IPv4 only, so a host name ends here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return "the address is not usable";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return bind_error_text(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::optional<std::string> problem;
  // The error number is read before close, which may overwrite errno.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) problem = bind_error_text(errno);
  ::close(fd);
  return problem;
}

bool is_port_usable(int port) {
  if (!is_port_free(port)) return false;
  // Only a refusal counts here: a port that an outgoing connection of some
  // program happens to use stays free, as the socket table says.
  const auto problem = port_bind_problem(port);
  // Comparing texts covers EPERM as well, since both errors give the same words.
  return !problem || *problem != bind_error_text(EACCES);
}

std::string port_refusal(int port, const std::string& problem) {
  return "Port " + std::to_string(port) + " cannot be opened: " + problem;
}

}  // namespace quillon
