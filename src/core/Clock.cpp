#include "core/Clock.h"

#include <ctime>

namespace quillon {

bool Clock::wake_after(double, std::function<bool()>) { return false; }

void Clock::sleep(double seconds) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock lock(mutex);
  wait(lock, cv, seconds, [] { return false; });
}

void Clock::sleep(std::chrono::milliseconds pause) { sleep(std::chrono::duration<double>(pause).count()); }

SystemClock::SystemClock(std::function<double()> wall) : wall_(std::move(wall)) {}

double SystemClock::wall() {
  if (wall_) return wall_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double SystemClock::steady() {
  // The boot clock goes on across suspend, where the steady clock stops.
#ifdef CLOCK_BOOTTIME
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
#endif
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SystemClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                       const std::function<bool()>& done) {
  if (seconds <= 0) return;
  cv.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

std::shared_ptr<Clock> host_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace quillon
