#include "CurrentTime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace quillon {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-03-01 12:00:00 UTC
constexpr double kServerTime = 1772366400.0;

enum class Behaviour { Answer, Silent, WrongOriginate, ClientMode, Stratum0, Short };

// A UDP time server on 127.0.0.1 that answers as told.
class FakeSntpServer {
 public:
  FakeSntpServer(Behaviour behaviour, double unix_time) : behaviour_(behaviour), time_(unix_time) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
      if (::poll(&pfd, 1, 20) <= 0) continue;
      unsigned char in[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t got = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &len);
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

// Wall clock and monotonic clock moved by hand.
struct FakeClocks {
  std::atomic<std::int64_t> wall_us{static_cast<std::int64_t>((kServerTime - 600) * 1e6)};
  std::atomic<std::int64_t> mono_us{1'000'000};
  TimeClocks clocks() {
    return TimeClocks{[this] { return TimePoint{microseconds(wall_us.load())}; },
                      [this] { return microseconds(mono_us.load()); }};
  }
  void advance(seconds s) {
    wall_us += duration_cast<microseconds>(s).count();
    mono_us += duration_cast<microseconds>(s).count();
  }
};

TimePoint at(double unix_seconds) { return CurrentTime::from_seconds(unix_seconds); }

CurrentTimeSettings settings_for(std::vector<std::string> servers) {
  CurrentTimeSettings s;
  s.servers = std::move(servers);
  s.timeout = 300ms;  // keeps the silent servers short
  return s;
}

TEST(UdpSntpClient, AcceptsOnlyAMatchingServerReply) {
  struct Row {
    Behaviour behaviour;
    bool accepted;
  };
  for (Row row : {Row{Behaviour::Answer, true}, Row{Behaviour::Silent, false}, Row{Behaviour::WrongOriginate, false},
                  Row{Behaviour::ClientMode, false}, Row{Behaviour::Stratum0, false}, Row{Behaviour::Short, false}}) {
    FakeSntpServer server(row.behaviour, kServerTime + 0.25);
    UdpSntpClient client;
    const std::string address = server.address();
    const int port = std::stoi(address.substr(address.find(':') + 1));
    auto reading = client.query("127.0.0.1", port, 3, 300ms);
    EXPECT_EQ(reading.has_value(), row.accepted) << static_cast<int>(row.behaviour);
    if (reading) {
      EXPECT_NEAR(*reading, kServerTime + 0.25, 1e-6);
    }
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(server.last_version(), 3);
    EXPECT_EQ(server.last_mode(), 3);
  }
}

TEST(UdpSntpClient, NoListenerOrBadHostGivesNothing) {
  UdpSntpClient client;
  int closed_port;
  {
    FakeSntpServer gone(Behaviour::Silent, 0);
    closed_port = std::stoi(gone.address().substr(10));
  }
  EXPECT_FALSE(client.query("127.0.0.1", closed_port, 3, 300ms));
  EXPECT_FALSE(client.query("", 123, 3, 300ms));
  EXPECT_FALSE(client.query("127.0.0.1", 0, 3, 300ms));
}

TEST(NtpTimestamp, ErasAroundTheWrap) {
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(2208988800U, 0), 0.0);
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(3976214400U, 0x80000000U), 1767225600.5);  // 2026-01-01
  // Top bit clear: after the 2036 wrap, not 1900.
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(1000U, 0), 4294967296.0 + 1000 - 2208988800.0);
}

TEST(CurrentTime, LatestAcceptedServerWinsAndForgedOrSilentOnesDropOut) {
  FakeSntpServer silent(Behaviour::Silent, 0);
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeSntpServer future(Behaviour::Answer, kServerTime + 10 * 365 * 86400.0);
  FakeSntpServer forged(Behaviour::WrongOriginate, kServerTime + 20 * 365 * 86400.0);
  FakeClocks clocks;
  CurrentTime time(settings_for({silent.address(), good.address(), future.address(), forged.address()}), nullptr,
                   clocks.clocks());
  EXPECT_EQ(time.get_ntp_time(), at(kServerTime + 10 * 365 * 86400.0));
  for (auto* s : {&silent, &good, &future, &forged}) EXPECT_EQ(s->requests(), 1);
}

TEST(CurrentTime, StoredReadingMovesOnWithTheClockUntilItIsAnHourOld) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeSntpServer silent(Behaviour::Silent, 0);
  FakeClocks clocks;  // local clock ten minutes behind
  CurrentTime time(settings_for({silent.address(), good.address()}), nullptr, clocks.clocks());

  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  clocks.advance(100s);
  EXPECT_EQ(time.get_ntp_time(), at(kServerTime + 100));
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 100));
  clocks.advance(3499s);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 3599));
  EXPECT_EQ(good.requests(), 1);
  clocks.advance(1s);  // an hour old: asked again
  EXPECT_EQ(time.get_ntp_time(), at(kServerTime));
  EXPECT_EQ(good.requests(), 2);
}

TEST(CurrentTime, ClockSetBackDoesNotPullTheTimeBack) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  clocks.wall_us = static_cast<std::int64_t>(kServerTime * 1e6);
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  clocks.wall_us -= 86400LL * 1'000'000;
  clocks.mono_us += 10'000'000;
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 10));
  EXPECT_EQ(good.requests(), 1);
}

TEST(CurrentTime, LocalClockAheadWins) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  clocks.wall_us = static_cast<std::int64_t>((kServerTime + 3000) * 1e6);
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 3000));
  clocks.advance(5s);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 3005));
}

TEST(CurrentTime, NoAnswerStoresNothingAndAsksAgain) {
  FakeSntpServer silent(Behaviour::Silent, 0);
  FakeSntpServer forged(Behaviour::WrongOriginate, kServerTime);
  FakeClocks clocks;
  clocks.wall_us = 600'000'000;  // ten minutes after the epoch: still asks
  CurrentTime time(settings_for({silent.address(), forged.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(time.getCurrentTime(), at(600));
  EXPECT_EQ(silent.requests(), 2);
}

TEST(CurrentTime, BadServerEntriesGiveNoReading) {
  FakeClocks clocks;
  CurrentTime time(settings_for({}), nullptr, clocks.clocks());
  for (const char* entry : {"", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:0", "[::1", "127.0.0.1:999999"}) {
    EXPECT_EQ(time.getTime(entry), kEarliestTime) << entry;
  }
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
}

TEST(CurrentTime, InstrumentClocksCountOnlyWhenAsked) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  int reads = 0;
  time.set_device_clocks([&] {
    ++reads;
    return std::vector<TimePoint>{at(kServerTime - 50), at(kServerTime + 3600)};
  });
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(time.getCurrentTime(true), at(kServerTime + 3600));
  time.set_device_clocks([] { return std::vector<TimePoint>{}; });
  EXPECT_EQ(time.getCurrentTime(true), at(kServerTime));
  time.set_device_clocks([]() -> std::vector<TimePoint> { throw std::runtime_error("Disconnected"); });
  EXPECT_THROW(time.getCurrentTime(true), std::runtime_error);
}

TEST(CurrentTime, CallersOnManyThreadsShareOneReading) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  std::vector<TimePoint> seen(8);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = time.getCurrentTime(); });
  }
  for (TimePoint t : seen) EXPECT_EQ(t, at(kServerTime));
  const int passes = good.requests();
  EXPECT_GE(passes, 1);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  EXPECT_EQ(good.requests(), passes);  // stored: no further query
}

TEST(CurrentTime, NoServersMeansLocalClockOnly) {
  FakeClocks clocks;
  CurrentTime time(CurrentTimeSettings{}, nullptr, clocks.clocks());
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(time.getCurrentTime(), TimePoint{microseconds(clocks.wall_us.load())});
}

TEST(CurrentTime, InstrumentCalendarFieldsReadAsLocalTime) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(CurrentTime::from_local_fields(2026, 3, 1, 12, 0, 0, 250000), at(kServerTime + 0.25));
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(CurrentTime::from_local_fields(2026, 3, 1, 13, 0, 0), at(kServerTime));
  struct Bad {
    int y, mo, d, h, mi, s, us;
  };
  for (Bad b : {Bad{2026, 2, 30, 0, 0, 0, 0}, Bad{2026, 13, 1, 0, 0, 0, 0}, Bad{2026, 1, 1, 24, 0, 0, 0},
                Bad{2026, 1, 1, 0, 60, 0, 0}, Bad{2026, 1, 1, 0, 0, 60, 0}, Bad{2026, 1, 1, 0, 0, 0, 1000000},
                Bad{0, 1, 1, 0, 0, 0, 0}}) {
    EXPECT_FALSE(CurrentTime::from_local_fields(b.y, b.mo, b.d, b.h, b.mi, b.s, b.us)) << b.y << "-" << b.mo << "-" << b.d;
  }
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(CurrentTime, SecondsRoundTrip) {
  EXPECT_DOUBLE_EQ(CurrentTime::to_seconds(at(kServerTime + 0.5)), kServerTime + 0.5);
  EXPECT_EQ(CurrentTime::from_seconds(-1), kEarliestTime);
  EXPECT_EQ(CurrentTime::from_seconds(1e300), kEarliestTime);
  EXPECT_LT(kEarliestTime, at(1));
}

}  // namespace
}  // namespace quillon
