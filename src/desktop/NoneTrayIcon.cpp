#include "desktop/NoneTrayIcon.h"

#include <chrono>

#include "core/FinishProgramManager.h"

namespace quillon {

void NoneTrayIcon::run(const std::atomic<bool>* interrupted, const std::atomic<bool>* exit_signal) {
  std::unique_lock lock(mutex_);
  running_.store(true);
  bool exit_requested = false;
  while (!stopped_) {
    // A signal is only a flag set by its handler: look at it often.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (interrupted && interrupted->load()) {
      running_.store(false);
      throw Interrupted{};
    }
    if (exit_signal && exit_signal->load() && !exit_requested) {
      exit_requested = true;
      lock.unlock();
      // The finish callbacks include this front-end's stop.
      if (finish_manager) {
        finish_manager->request_exit();
      } else {
        stop();
      }
      lock.lock();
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
