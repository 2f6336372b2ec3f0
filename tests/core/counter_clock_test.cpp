// Clock readings through the time-stamp counter: when the scale takes the
// system's clocks again, what it reads between, that steady time never goes
// back, and that the real readings stay beside the system's clocks.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/CounterClock.h"

namespace quillon {
namespace {

// A counter of 1 GHz, `ppm` parts per million fast against clocks that start
// at 1,000 s (steady) and 1.7e9 s (system), and `ppmAfter` fast from the
// count `slewFrom` on (the system's time slewed another way).
struct FakeHost {
  double ppm = 0;
  std::uint64_t slewFrom = UINT64_MAX;
  double ppmAfter = 0;
  std::int64_t systemStepNs = 0;  // the wall clock set forward or back
  int samples = 0;

  std::int64_t ns_at(std::uint64_t counter) const {
    const std::uint64_t before = std::min(counter, slewFrom);
    double ns = static_cast<double>(before) / (1.0 + ppm * 1e-6);
    if (counter > slewFrom) ns += static_cast<double>(counter - slewFrom) / (1.0 + ppmAfter * 1e-6);
    return static_cast<std::int64_t>(ns);
  }
  CounterSample sample_at(std::uint64_t counter) {
    ++samples;
    const std::int64_t ns = ns_at(counter);
    return {counter, 1'000'000'000'000 + ns, 1'700'000'000'000'000'000 + ns + systemStepNs};
  }
};

constexpr std::uint64_t kMs = 1'000'000;  // counts per millisecond at 1 GHz

TEST(CounterScale, TakesTheClocksUntilItKnowsTheRateThenOnlyWhenTheBaseIsOld) {
  struct Step {
    std::uint64_t atMs;
    bool sampled;
  };
  // Samples at 0, 10 and 60 ms (the first span of 50 ms gives the rate); the
  // base of 60 ms serves up to 160 ms; 161 ms takes the clocks again.
  const std::vector<Step> steps{{0, true},    {10, true},   {60, true},  {61, false},
                                {100, false}, {160, false}, {161, true}, {200, false}};
  FakeHost host;
  CounterScale scale;
  for (const auto& step : steps) {
    const int before = host.samples;
    const std::uint64_t counter = 5 * kMs + step.atMs * kMs;
    const auto reading = scale.at(counter, [&] { return host.sample_at(counter); });
    EXPECT_EQ(host.samples - before, step.sampled ? 1 : 0) << "at " << step.atMs << " ms";
    const CounterSample truth = FakeHost{}.sample_at(counter);
    EXPECT_NEAR(static_cast<double>(reading.steadyNs), static_cast<double>(truth.steadyNs), 1.0) << step.atMs;
    EXPECT_NEAR(static_cast<double>(reading.systemNs), static_cast<double>(truth.systemNs), 1.0) << step.atMs;
  }
}

TEST(CounterScale, ACounterThatWentBackIsLearntAgain) {
  FakeHost host;
  CounterScale scale;
  for (std::uint64_t ms : {0, 60, 70}) scale.at(ms * kMs + kMs, [&] { return host.sample_at(ms * kMs + kMs); });
  // A resume that reset the counter: the clocks are read, and again until a
  // new span gives the rate.
  host.samples = 0;
  const auto steadyBefore = scale.at(71 * kMs, [&] { return host.sample_at(71 * kMs); }).steadyNs;
  ASSERT_EQ(host.samples, 0);
  const std::uint64_t reset = 2 * kMs;
  CounterSample afterResume = host.sample_at(reset);
  afterResume.steadyNs = steadyBefore + 3'600'000'000'000;  // an hour asleep
  host.samples = 0;
  const auto woke = scale.at(reset, [&] { return afterResume; });
  EXPECT_EQ(woke.steadyNs, afterResume.steadyNs);
  CounterSample next = afterResume;
  next.counter = reset + kMs;
  next.steadyNs += 1'000'000;
  scale.at(next.counter, [&] {
    ++host.samples;
    return next;
  });
  EXPECT_EQ(host.samples, 1);
}

TEST(CounterScale, SteadyTimeNeverGoesBackWhileTheWallClockFollowsItsSettings) {
  // The rate is learnt while the counter runs 200 ppm slow; from 150 ms on it
  // runs 200 ppm fast, so readings run ahead of the clocks until the next
  // base, which then lies behind them.
  FakeHost host{.ppm = -200, .slewFrom = 150 * kMs, .ppmAfter = 200};
  CounterScale scale;
  std::int64_t last = 0;
  // Readings 10 us apart, closer than the readings run ahead.
  std::uint64_t counter = kMs;
  for (int i = 0; i < 50'000; ++i, counter += kMs / 100) {
    if (i == 30'000) host.systemStepNs = -5'000'000'000;  // the wall clock set back 5 s
    const auto reading = scale.at(counter, [&] { return host.sample_at(counter); });
    EXPECT_GE(reading.steadyNs, last) << i;
    last = reading.steadyNs;
    // At most one base life of 400 ppm apart: 40 us.
    const FakeHost truth{.ppm = -200, .slewFrom = 150 * kMs, .ppmAfter = 200};
    const std::int64_t trueNs = 1'000'000'000'000 + truth.ns_at(counter);
    EXPECT_NEAR(static_cast<double>(reading.steadyNs), static_cast<double>(trueNs), 50'000.0) << i;
    if (i >= 40'000) {
      EXPECT_LT(reading.systemNs, 1'700'000'000'000'000'000 + truth.ns_at(counter) - 4'000'000'000) << i;
    }
  }
}

TEST(CounterScale, ACounterThatDoesNotTickLeavesEveryReadingToTheClocks) {
  FakeHost host;
  CounterScale scale;
  std::int64_t steady = 1'000'000'000;
  for (int i = 0; i < 10; ++i, steady += 60'000'000) {
    scale.at(7, [&] {
      ++host.samples;
      return CounterSample{7, steady, steady};
    });
  }
  EXPECT_EQ(host.samples, 10);
}

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

TEST(CounterClocks, StayBesideTheSystemClocksAcrossSeveralBases) {
  // Reads for a third of a second (three base lives) of the boot clock.
  const std::int64_t end = clock_ns(CLOCK_BOOTTIME) + 330'000'000;
  std::int64_t lastSteady = 0;
  int readings = 0;
  while (clock_ns(CLOCK_BOOTTIME) < end) {
    const std::int64_t bootBefore = clock_ns(CLOCK_BOOTTIME);
    const std::int64_t steady = CounterSteadyClock::now().time_since_epoch().count();
    const std::int64_t bootAfter = clock_ns(CLOCK_BOOTTIME);
    const std::int64_t wallBefore = clock_ns(CLOCK_REALTIME);
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          CounterSystemClock::now().time_since_epoch()).count();
    const std::int64_t wallAfter = clock_ns(CLOCK_REALTIME);
    // Within 100 us of the readings around them.
    EXPECT_GE(steady, bootBefore - 100'000);
    EXPECT_LE(steady, bootAfter + 100'000);
    EXPECT_GE(wall, wallBefore - 100'000);
    EXPECT_LE(wall, wallAfter + 100'000);
    EXPECT_GE(steady, lastSteady);
    lastSteady = steady;
    ++readings;
  }
  EXPECT_GT(readings, 100);
}

}  // namespace
}  // namespace quillon
