#include "core/CounterClock.h"

#include <time.h>

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace quillon {

void CounterScale::rebase(const CounterSample& fresh) {
  base_ = fresh;
  if (!haveRateFrom_ || fresh.counter < rateFrom_.counter) {
    // No earlier sample, or the counter was reset (a resume, another
    // counter): the rate is learnt again.
    rateFrom_ = fresh;
    haveRateFrom_ = true;
    countsPerBase_ = 0;
    return;
  }
  const std::int64_t spanNs = fresh.steadyNs - rateFrom_.steadyNs;
  if (spanNs < kRateSpanNs) return;
  const double rate = static_cast<double>(spanNs) / static_cast<double>(fresh.counter - rateFrom_.counter);
  rateFrom_ = fresh;
  // Counters between 10 MHz and 100 GHz; anything else is no steady tick.
  if (rate < 0.01 || rate > 100.0) {
    countsPerBase_ = 0;
    return;
  }
  nsPerCount_ = rate;
  countsPerBase_ = static_cast<std::uint64_t>(static_cast<double>(kBaseLifeNs) / rate);
}

namespace {

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

#if defined(__x86_64__)
// A counter that ticks at one rate in every power state, and that the
// kernel itself keeps time by (it checks that the cores agree).
bool counter_is_steady() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  __get_cpuid(0x80000007u, &a, &b, &c, &d);
  const bool invariant = (d & (1u << 8)) != 0;
  std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
  std::string name;
  source >> name;
  return invariant && name == "tsc";
}

std::uint64_t read_counter() { return __rdtsc(); }
#else
bool counter_is_steady() { return false; }
std::uint64_t read_counter() { return 0; }
#endif

CounterSample system_sample() {
  CounterSample s;
  s.steadyNs = clock_ns(CLOCK_BOOTTIME);
  s.counter = read_counter();
  s.systemNs = clock_ns(CLOCK_REALTIME);
  return s;
}

// Set before main; a reading made earlier finds it false and takes the
// system's clocks.
const bool counter_steady = counter_is_steady();

CounterScale::Reading counter_reading() {
  thread_local CounterScale scale;
  return scale.at(read_counter(), system_sample);
}

}  // namespace

CounterSteadyClock::time_point CounterSteadyClock::now() noexcept {
  return time_point(duration(counter_steady ? counter_reading().steadyNs : clock_ns(CLOCK_BOOTTIME)));
}

std::chrono::system_clock::time_point CounterSystemClock::now() noexcept {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(counter_steady ? counter_reading().systemNs : clock_ns(CLOCK_REALTIME))));
}

}  // namespace quillon
