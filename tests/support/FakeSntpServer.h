/*
 * A background thread receives time requests on a loopback UDP socket and replies as the chosen
 * Behaviour says, or not at all. The constructor binds the socket and reads its port before it
 * starts the thread, which runs until the destructor sets the stop flag and joins it. What the
 * thread notes of a request is held in atomics, so the test can read it meanwhile.
 */
#pragma once
// A UDP time server (SNTP) on 127.0.0.1 that answers as told, for tests of
// the trusted clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillon::test {

enum class Behaviour { Answer, Silent, WrongOriginate, ClientMode, Stratum0, Short };

class FakeSntpServer {
 public:
  FakeSntpServer(Behaviour behaviour, double unix_time) : behaviour_(behaviour), time_(unix_time) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `addr` is still 0, so the kernel picks a free one, which getsockname reads back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  int last_version() const { return last_version_; }
  int last_mode() const { return last_mode_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to `stop_`, so the destructor's join does not hang
      // when no request comes.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      unsigned char in[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t got = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (got < 48) continue;
      // Counted before the Silent check, so an unanswered request shows in requests() too.
      ++requests_;
      last_version_ = (in[0] >> 3) & 7;
      last_mode_ = in[0] & 7;
      if (behaviour_ == Behaviour::Silent) continue;
      unsigned char out[48] = {};
      out[0] = static_cast<unsigned char>((3 << 3) | (behaviour_ == Behaviour::ClientMode ? 3 : 4));
      out[1] = behaviour_ == Behaviour::Stratum0 ? 0 : 2;
      // The client's transmit time goes back as the originate time, by which a client matches the
      // answer to its request.
      std::memcpy(out + 24, in + 40, 8);
      if (behaviour_ == Behaviour::WrongOriginate) out[24] ^= 0xFF;
      const double ntp = time_ + 2208988800.0;
      const auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntp));
      // With `time_` 0.5, `secs` is 2208988800 and `frac` 2147483648, so bytes 44 to 47 are 80 00
      // 00 00.
      const auto frac = static_cast<std::uint32_t>((ntp - std::floor(ntp)) * 4294967296.0);
      for (int i = 0; i < 4; ++i) {
        out[40 + i] = static_cast<unsigned char>(secs >> (24 - 8 * i));
        out[44 + i] = static_cast<unsigned char>(frac >> (24 - 8 * i));
      }
      // 40 bytes end just before the transmit time.
      size_t size = behaviour_ == Behaviour::Short ? 40 : 48;
      ::sendto(fd_, out, size, 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  Behaviour behaviour_;
  double time_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, last_version_{0}, last_mode_{0};
  std::thread thread_;
};

}  // namespace quillon::test
