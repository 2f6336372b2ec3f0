/*
 * Checks the SNTP client and the time service against fake servers on the loopback and a clock
 * moved by hand, so each expected time is exact and no test waits for real time beyond the 300 ms
 * timeout. FakeClocks hands one FakeClock to both the test and the CurrentTime object, so a move
 * made after construction is seen by the next call. The request counters of the servers then tell
 * whether an answer came from the stored reading or from a new round of queries.
 */
#include "host/CurrentTime.h"
#include "support/FakeSntpServer.h"
#include "support/FakeClock.h"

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

using test::Behaviour;
using test::FakeSntpServer;

// The local wall clock ten minutes behind the server, the steady clock at
// 1 s (whole microseconds, which a double holds exactly at these magnitudes).
struct FakeClocks {
  // Starts 600 s behind the server, so a result equal to kServerTime must come from a reading and
  // not from the local clock.
  std::shared_ptr<test::FakeClock> clock = std::make_shared<test::FakeClock>(kServerTime - 600, 1.0);
  // Rounds instead of truncating: kServerTime * 1e6 is about 1.8e15, below 2^53, so whole
  // microseconds survive the trip through a double and EXPECT_EQ on time points holds.
  TimePoint wall_now() const { return TimePoint{microseconds(std::llround(clock->wall() * 1e6))}; }
  std::shared_ptr<Clock> clocks() { return clock; }
  void advance(seconds s) { clock->advance(static_cast<double>(s.count())); }
};

TimePoint at(double unix_seconds) { return CurrentTime::from_seconds(unix_seconds); }

CurrentTimeSettings settings_for(std::vector<std::string> servers) {
  CurrentTimeSettings s;
  s.servers = std::move(servers);
  s.timeout = 300ms;  // keeps the silent servers short
  return s;
}

// Each row is one way a server can behave, and a single plain answer is the one case that yields a
// reading.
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
      // Doubles of this size lie about 2.4e-7 apart, so the tolerance allows a few steps of
      // rounding and still catches a lost fraction of 0.25 s.
      EXPECT_NEAR(*reading, kServerTime + 0.25, 1e-6);
    }
    // Holds for the rejected rows too: a bad or absent reply is not followed by a second request
    // within one query.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(server.last_version(), 3);
    EXPECT_EQ(server.last_mode(), 3);
  }
}

TEST(UdpSntpClient, NoListenerOrBadHostGivesNothing) {
  UdpSntpClient client;
  int closed_port;
  {
    // Lives just long enough to learn a port number. Leaving the block destroys it, so the query
    // below goes to a port where this server no longer listens.
    FakeSntpServer gone(Behaviour::Silent, 0);
    closed_port = std::stoi(gone.address().substr(10));
  }
  EXPECT_FALSE(client.query("127.0.0.1", closed_port, 3, 300ms));
  EXPECT_FALSE(client.query("", 123, 3, 300ms));
  EXPECT_FALSE(client.query("127.0.0.1", 0, 3, 300ms));
}

TEST(NtpTimestamp, ErasAroundTheWrap) {
  // With the top bit set, seconds count from 1900: 3976214400 - 2208988800 = 1767225600, and a
  // fraction of 0x80000000 is half of 2^32, hence the .5. With it clear, 2^32 is added first, so
  // 1000 becomes 2085979496.
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(2208988800U, 0), 0.0);
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(3976214400U, 0x80000000U), 1767225600.5);  // 2026-01-01
  // Top bit clear: after the 2036 wrap, not 1900.
  EXPECT_DOUBLE_EQ(ntp_timestamp_to_unix(1000U, 0), 4294967296.0 + 1000 - 2208988800.0);
}

// A round asks all four servers instead of stopping at the first answer. The forged one claims the
// latest time, twenty years ahead, but its reply fails the originate check, so the ten-year
// reading is the maximum.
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

// The steps add up to 100, 3599 and 3600 s of age; the stored reading still serves at 3599 and is
// replaced at 3600.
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
  // The fake server repeats its fixed time, so the result drops from +3599 to +0: a new reading
  // replaces the old one and is not merged with it. The local clock stands at +3000 here and
  // get_ntp_time leaves it out.
  EXPECT_EQ(time.get_ntp_time(), at(kServerTime));
  EXPECT_EQ(good.requests(), 2);
}

// The age of a reading is measured on the steady clock. Measured on the wall clock, the day taken
// off below would make the age negative and drag the result back with it.
TEST(CurrentTime, ClockSetBackDoesNotPullTheTimeBack) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  clocks.clock->set_wall(kServerTime);
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  clocks.clock->set_wall(clocks.clock->wall() - 86400);
  clocks.clock->advance_steady(10);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 10));
  EXPECT_EQ(good.requests(), 1);
}

TEST(CurrentTime, LocalClockAheadWins) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  // With the local clock 3000 s ahead, getCurrentTime returns it, since it gives the later of the
  // local clock and the server reading.
  clocks.clock->set_wall(kServerTime + 3000);
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 3000));
  clocks.advance(5s);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime + 3005));
}

TEST(CurrentTime, NoAnswerStoresNothingAndAsksAgain) {
  FakeSntpServer silent(Behaviour::Silent, 0);
  FakeSntpServer forged(Behaviour::WrongOriginate, kServerTime);
  FakeClocks clocks;
  clocks.clock->set_wall(600);  // ten minutes after the epoch: still asks
  CurrentTime time(settings_for({silent.address(), forged.address()}), nullptr, clocks.clocks());
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(time.getCurrentTime(), at(600));
  // One request from get_ntp_time and one from getCurrentTime: without a retry pause, a failed
  // round is repeated by the next call.
  EXPECT_EQ(silent.requests(), 2);
}

TEST(CurrentTime, WithARetryPauseAFailedPassIsNotRepeatedAtOnce) {
  FakeSntpServer silent(Behaviour::Silent, 0);
  FakeClocks clocks;
  auto settings = settings_for({silent.address()});
  CurrentTime time(settings, nullptr, clocks.clocks());
  // The failure is now remembered for 60 s, so the second call makes no request, and the one after
  // 61 s does.
  time.set_retry_after_failure(60s);
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);  // answered at once from the failure
  EXPECT_EQ(silent.requests(), 1);
  clocks.advance(61s);
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(silent.requests(), 2);
}

TEST(CurrentTime, BadServerEntriesGiveNoReading) {
  FakeClocks clocks;
  CurrentTime time(settings_for({}), nullptr, clocks.clocks());
  // No port, a port that is not a number, port zero, an unclosed bracket and a port above 65535.
  // Each gives kEarliestTime instead of an exception.
  for (const char* entry : {"", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:0", "[::1", "127.0.0.1:999999"}) {
    EXPECT_EQ(time.getTime(entry), kEarliestTime) << entry;
  }
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
}

// The callback runs just for getCurrentTime(true). Its latest entry then competes with the other
// sources: +3600 wins, and -50 has no effect.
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
  // An error from the instruments reaches the caller; it is not replaced by the time from the
  // other sources.
  time.set_device_clocks([]() -> std::vector<TimePoint> { throw std::runtime_error("Disconnected"); });
  EXPECT_THROW(time.getCurrentTime(true), std::runtime_error);
}

TEST(CurrentTime, CallersOnManyThreadsShareOneReading) {
  FakeSntpServer good(Behaviour::Answer, kServerTime);
  FakeClocks clocks;
  CurrentTime time(settings_for({good.address()}), nullptr, clocks.clocks());
  std::vector<TimePoint> seen(8);
  {
    // The block ends by joining the threads, which must happen before seen is read. Each thread
    // writes its own element, so the vector needs no lock.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = time.getCurrentTime(); });
  }
  for (TimePoint t : seen) EXPECT_EQ(t, at(kServerTime));
  // How many rounds the simultaneous first callers make is left open; what is fixed is that a
  // later call adds none.
  const int passes = good.requests();
  EXPECT_GE(passes, 1);
  EXPECT_EQ(time.getCurrentTime(), at(kServerTime));
  EXPECT_EQ(good.requests(), passes);  // stored: no further query
}

TEST(CurrentTime, NoServersMeansLocalClockOnly) {
  FakeClocks clocks;
  CurrentTime time(CurrentTimeSettings{}, nullptr, clocks.clocks());
  EXPECT_EQ(time.get_ntp_time(), kEarliestTime);
  EXPECT_EQ(time.getCurrentTime(), clocks.wall_now());
}

TEST(CurrentTime, InstrumentCalendarFieldsReadAsLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv points to. Afterwards old_tz serves
  // just as a flag for whether TZ was set.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(CurrentTime::from_local_fields(2026, 3, 1, 12, 0, 0, 250000), at(kServerTime + 0.25));
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX zone text counts westward, so "CET-1" is one hour ahead of UTC and 13:00 there is 12:00
  // UTC.
  EXPECT_EQ(CurrentTime::from_local_fields(2026, 3, 1, 13, 0, 0), at(kServerTime));
  struct Bad {
    int y, mo, d, h, mi, s, us;
  };
  // Fields out of range are refused, not carried over as mktime would do, which turns 30 February
  // into 2 March.
  for (Bad b : {Bad{2026, 2, 30, 0, 0, 0, 0}, Bad{2026, 13, 1, 0, 0, 0, 0}, Bad{2026, 1, 1, 24, 0, 0, 0},
                Bad{2026, 1, 1, 0, 60, 0, 0}, Bad{2026, 1, 1, 0, 0, 60, 0}, Bad{2026, 1, 1, 0, 0, 0, 1000000},
                Bad{0, 1, 1, 0, 0, 0, 0}}) {
    EXPECT_FALSE(CurrentTime::from_local_fields(b.y, b.mo, b.d, b.h, b.mi, b.s, b.us)) << b.y << "-" << b.mo << "-" << b.d;
  }
  // TZ belongs to the whole process, so later tests would inherit the change. Unset and empty are
  // different states, hence the two branches.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(CurrentTime, SecondsRoundTrip) {
  EXPECT_DOUBLE_EQ(CurrentTime::to_seconds(at(kServerTime + 0.5)), kServerTime + 0.5);
  // Times before the epoch and values too large for the microsecond count both collapse to
  // kEarliestTime, which sorts below any valid reading such as at(1).
  EXPECT_EQ(CurrentTime::from_seconds(-1), kEarliestTime);
  EXPECT_EQ(CurrentTime::from_seconds(1e300), kEarliestTime);
  EXPECT_LT(kEarliestTime, at(1));
}

}  // namespace
}  // namespace quillon
