#pragma once
// Time in seconds that moves only when the test moves it, for the parts
// that take their clock as a function.
#include <atomic>
#include <functional>

namespace quillon::test {

class ManualClock {
 public:
  explicit ManualClock(double start = 1'000'000.0) : now_(start) {}
  double now() const { return now_.load(); }
  void set(double seconds) { now_.store(seconds); }
  void advance(double seconds) {
    double t = now_.load();
    while (!now_.compare_exchange_weak(t, t + seconds)) {
    }
  }
  // The clock as the parts take it; the clock must outlive it.
  std::function<double()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<double> now_;
};

}  // namespace quillon::test
