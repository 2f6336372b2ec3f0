#include "HeadlessTrayIcon.h"

namespace quillon {

void HeadlessTrayIcon::run(const std::atomic<bool>* interrupted) {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    // An interrupt is only a flag set by a signal handler: look at it often.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (interrupted && interrupted->load()) throw Interrupted{};
  }
}

void HeadlessTrayIcon::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace quillon
