#pragma once
// The time source of a device's polling loop: a monotonic clock and a wait
// that the device's teardown cuts short. Tests inject one that runs on
// virtual time.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillon {

class PollClock {
 public:
  virtual ~PollClock() = default;
  // Monotonic seconds.
  virtual double now() = 0;
  // Waits up to `seconds` on `cv` (the caller holds `lock`), returning early
  // once `done()` holds.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                    const std::function<bool()>& done) = 0;
};

class SteadyPollClock : public PollClock {
 public:
  double now() override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
            const std::function<bool()>& done) override;
};

}  // namespace quillon
