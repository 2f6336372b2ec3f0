#include "desktop/NoneTrayIcon.h"

#include <poll.h>

#include "core/FinishProgramManager.h"
#include "core/SignalWake.h"

namespace quillon {
namespace {

// Without a wake-up (a counter the kernel could not give) the loop still
// looks at its flags this often.
constexpr int kLongestSleepMs = 1000;

}  // namespace

void NoneTrayIcon::run(const std::atomic<bool>* interrupted, const std::atomic<bool>* exit_signal) {
  running_.store(true);
  // Made before the flags are first looked at, so no wake-up after that is lost.
  const WakeCounter& signalWake = signal_wake();
  bool exit_requested = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    if (interrupted && interrupted->load()) {
      running_.store(false);
      throw Interrupted{};
    }
    if (exit_signal && exit_signal->load() && !exit_requested) {
      exit_requested = true;
      // The finish callbacks include this front-end's stop.
      if (finish_manager) {
        finish_manager->request_exit();
      } else {
        stop();
      }
      continue;
    }
    pollfd wakes[2] = {{stopWake_.fd(), POLLIN, 0}, {signalWake.fd(), POLLIN, 0}};
    const int sleep_ms = stopWake_.valid() && signalWake.valid() ? -1 : kLongestSleepMs;
    if (::poll(wakes, 2, sleep_ms) > 0) {
      if (wakes[0].revents & POLLIN) stopWake_.drain();
      if (wakes[1].revents & POLLIN) signalWake.drain();
    }
  }
  running_.store(false);
}

void NoneTrayIcon::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopWake_.notify();
}

}  // namespace quillon
