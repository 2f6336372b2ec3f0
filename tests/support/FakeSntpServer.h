#pragma once
// A UDP time server (SNTP) on 127.0.0.1 that answers as told, for tests of
// the trusted clock.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/UdpSocket.h"

namespace quillon::test {

enum class Behaviour { Answer, Silent, WrongOriginate, ClientMode, Stratum0, Short };

class FakeSntpServer {
 public:
  FakeSntpServer(Behaviour behaviour, double unix_time) : behaviour_(behaviour), time_(unix_time) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSntpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port()); }
  int requests() const { return requests_; }
  int last_version() const { return last_version_; }
  int last_mode() const { return last_mode_; }

 private:
  void serve() {
    while (!stop_) {
      if (!socket_.readable(std::chrono::milliseconds(20))) continue;
      unsigned char in[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t got = ::recvfrom(socket_.fd(), in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (got < 48) continue;
      ++requests_;
      last_version_ = (in[0] >> 3) & 7;
      last_mode_ = in[0] & 7;
      if (behaviour_ == Behaviour::Silent) continue;
      unsigned char out[48] = {};
      out[0] = static_cast<unsigned char>((3 << 3) | (behaviour_ == Behaviour::ClientMode ? 3 : 4));
      out[1] = behaviour_ == Behaviour::Stratum0 ? 0 : 2;
      std::memcpy(out + 24, in + 40, 8);
      if (behaviour_ == Behaviour::WrongOriginate) out[24] ^= 0xFF;
      const double ntp = time_ + 2208988800.0;
      const auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ntp));
      const auto frac = static_cast<std::uint32_t>((ntp - std::floor(ntp)) * 4294967296.0);
      for (int i = 0; i < 4; ++i) {
        out[40 + i] = static_cast<unsigned char>(secs >> (24 - 8 * i));
        out[44 + i] = static_cast<unsigned char>(frac >> (24 - 8 * i));
      }
      size_t size = behaviour_ == Behaviour::Short ? 40 : 48;
      ::sendto(socket_.fd(), out, size, 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  Behaviour behaviour_;
  double time_;
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, last_version_{0}, last_mode_{0};
  std::thread thread_;
};

}  // namespace quillon::test
