#include "NoneTrayIcon.h"

#include <chrono>

namespace quillon {

void NoneTrayIcon::run(const std::atomic<bool>* interrupted) {
  std::unique_lock lock(mutex_);
  running_.store(true);
  while (!stopped_) {
    // An interrupt is only a flag set by a signal handler: look at it often.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (interrupted && interrupted->load()) {
      running_.store(false);
      throw Interrupted{};
    }
  }
  running_.store(false);
}

void NoneTrayIcon::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace quillon
