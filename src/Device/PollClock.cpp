/*
 * Steady time in seconds, and a wait that releases the lock while sleeping.
 */
#include "Device/PollClock.h"

#include <chrono>

namespace quillon {

double SteadyPollClock::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SteadyPollClock::wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                           const std::function<bool()>& done) {
  if (seconds <= 0) return;
  // Checks done() under the lock at every wake-up, so spurious ones don't end it.
  cv.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

}  // namespace quillon
