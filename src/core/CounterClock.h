#pragma once
// Clock readings for paths that read the time at every exchange: the
// processor's time-stamp counter scaled to the system's clocks. The first
// reading of the kernel's clocks after a pause costs a cold load of its
// time data, on some hosts a microsecond; a counter reading costs nothing of
// the kind. Each thread takes the system's clocks again at least every 100 ms
// of the counter, so a reading stays within microseconds of them. Where the
// counter is not known to tick steadily and alike on all cores (the kernel
// does not keep its own time by it), every reading is the system's own.
#include <chrono>
#include <cstdint>

namespace quillon {

// The boot clock (CLOCK_BOOTTIME: it goes on across suspend); never goes
// back on one thread.
struct CounterSteadyClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CounterSteadyClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// The system's wall clock.
struct CounterSystemClock {
  static std::chrono::system_clock::time_point now() noexcept;
};

// The system's clocks and the counter taken together.
struct CounterSample {
  std::uint64_t counter = 0;
  std::int64_t steadyNs = 0;
  std::int64_t systemNs = 0;
};

// One thread's scale from counts to the clocks, apart from the counter and
// the clocks so that tests drive it with values of their own.
class CounterScale {
 public:
  // A base is used for this long of the counter, then taken again.
  static constexpr std::int64_t kBaseLifeNs = 100'000'000;
  // The rate comes from two samples at least this far apart.
  static constexpr std::int64_t kRateSpanNs = 50'000'000;

  struct Reading {
    std::int64_t steadyNs;
    std::int64_t systemNs;
  };

  // The clocks at `counter`; `sample()` gives the system's own readings when
  // there is no usable base (none yet, too old, or the counter went back).
  template <class Sample>
  Reading at(std::uint64_t counter, Sample&& sample) {
    if (countsPerBase_ != 0 && counter >= base_.counter && counter - base_.counter <= countsPerBase_) {
      const auto elapsed = static_cast<std::int64_t>(static_cast<double>(counter - base_.counter) * nsPerCount_);
      return steady_after(base_.steadyNs + elapsed, base_.systemNs + elapsed);
    }
    const CounterSample fresh = sample();
    rebase(fresh);
    return steady_after(fresh.steadyNs, fresh.systemNs);
  }

 private:
  void rebase(const CounterSample& fresh);
  // A new base a little behind the last reading must not move this thread's
  // steady time back.
  Reading steady_after(std::int64_t steadyNs, std::int64_t systemNs) {
    if (steadyNs < lastSteadyNs_) steadyNs = lastSteadyNs_;
    lastSteadyNs_ = steadyNs;
    return {steadyNs, systemNs};
  }

  CounterSample base_{};
  CounterSample rateFrom_{};
  bool haveRateFrom_ = false;
  double nsPerCount_ = 0;
  std::uint64_t countsPerBase_ = 0;  // 0 while the rate is unknown
  std::int64_t lastSteadyNs_ = 0;
};

}  // namespace quillon
