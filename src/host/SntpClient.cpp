#include "host/SntpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <cstring>
#include <random>

namespace quillon {
namespace {

constexpr size_t kPacketSize = 48;

std::uint32_t read_be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

double ntp_timestamp_to_unix(std::uint32_t seconds, std::uint32_t fraction) {
  std::uint64_t full = seconds;
  if ((seconds & 0x80000000U) == 0) full += 0x100000000ULL;  // era 1, from 2036 on
  return static_cast<double>(static_cast<std::int64_t>(full) - static_cast<std::int64_t>(kNtpEpochOffset)) +
         static_cast<double>(fraction) / 4294967296.0;
}

std::optional<double> UdpSntpClient::query(const std::string& host, int port, int version,
                                           std::chrono::milliseconds timeout) {
  try {
    if (host.empty() || port <= 0 || port > 65535 || version < 1 || version > 4) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    Socket sock(::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (sock.fd() < 0) return std::nullopt;
    // Connected: the kernel drops datagrams from any other address.
    if (::connect(sock.fd(), found->ai_addr, found->ai_addrlen) != 0) return std::nullopt;

    // A random transmit stamp that the server must echo as originate stamp,
    // so a stray or forged packet cannot pass for the answer.
    std::array<unsigned char, 8> nonce{};
    {
      std::random_device rd;
      for (size_t i = 0; i < nonce.size(); i += 4) {
        std::uint32_t r = rd();
        std::memcpy(nonce.data() + i, &r, 4);
      }
    }
    std::array<unsigned char, kPacketSize> request{};
    request[0] = static_cast<unsigned char>((version & 0x7) << 3 | 3);  // LI 0, client mode
    std::memcpy(request.data() + 40, nonce.data(), nonce.size());
    if (::send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }

    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{sock.fd(), POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      std::array<unsigned char, 1024> reply{};
      ssize_t got = ::recv(sock.fd(), reply.data(), reply.size(), 0);
      if (got < 0) {
        // An ICMP refusal shows up here; no server listens there.
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::nullopt;
      }
      if (static_cast<size_t>(got) < kPacketSize) continue;
      const int mode = reply[0] & 0x7;
      const int stratum = reply[1];
      if (mode != 4 || stratum < 1 || stratum > 15) continue;
      if (std::memcmp(reply.data() + 24, nonce.data(), nonce.size()) != 0) continue;
      const std::uint32_t secs = read_be32(reply.data() + 40);
      const std::uint32_t frac = read_be32(reply.data() + 44);
      if (secs == 0 && frac == 0) continue;
      return ntp_timestamp_to_unix(secs, frac);
    }
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quillon
