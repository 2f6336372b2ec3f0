#pragma once
// One SNTP request (client mode) to one server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon {

class SntpClient {
 public:
  virtual ~SntpClient() = default;
  // The server's transmit timestamp as seconds since the Unix epoch, or
  // nothing when no usable reply came within `timeout`. Never throws.
  virtual std::optional<double> query(const std::string& host, int port, int version,
                                      std::chrono::milliseconds timeout) = 0;
};

// Over UDP. A reply counts only when it is a server reply (mode 4), its
// stratum is 1 to 15, it comes from the address asked, and its originate
// timestamp is the one this request carried; anything else is ignored and
// the wait goes on until the time-out.
class UdpSntpClient : public SntpClient {
 public:
  std::optional<double> query(const std::string& host, int port, int version,
                              std::chrono::milliseconds timeout) override;
};

// Seconds between 1900-01-01 and 1970-01-01.
inline constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;

// NTP 64-bit timestamp (big-endian seconds and fraction since 1900, era
// chosen so that values with the top bit clear lie after 2036) to Unix seconds.
double ntp_timestamp_to_unix(std::uint32_t seconds, std::uint32_t fraction);

}  // namespace quillon
