#pragma once
// The one source of time and of waiting: the wall clock, a steady clock and
// waits measured on it. Parts take a Clock so that tests run them on virtual
// time (tests/support/FakeClock.h) instead of waiting for real time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace quillon {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix seconds with fraction.
  virtual double wall() = 0;
  // Seconds on a scale that only moves forward (also across suspend).
  virtual double steady() = 0;
  // Waits up to `seconds` on `cv` (the caller holds `lock`), returning early
  // once `done()` holds; whoever makes it hold notifies `cv`.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                    const std::function<bool()>& done) = 0;
  // For waits that cannot block a thread (coroutines): a clock on virtual time
  // calls `wake` once `seconds` have passed on it and returns true; a real
  // clock returns false and leaves the wait to the caller's own timer.
  // `wake` returns false when nobody waits any more.
  virtual bool wake_after(double seconds, std::function<bool()> wake);

  // A pause that nothing cuts short.
  void sleep(double seconds);
  void sleep(std::chrono::milliseconds pause);
};

// The host's clocks. `wall`, when given, replaces the system clock (the
// host's trusted time).
class SystemClock : public Clock {
 public:
  explicit SystemClock(std::function<double()> wall = {});
  double wall() override;
  double steady() override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
            const std::function<bool()>& done) override;

 private:
  std::function<double()> wall_;
};

// The process's SystemClock without a replaced wall clock.
std::shared_ptr<Clock> host_clock();

}  // namespace quillon
