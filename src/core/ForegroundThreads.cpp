#include "core/ForegroundThreads.h"

#include <thread>

#include "core/Logger.h"

namespace quillon {

void ForegroundThreads::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        logger().error("Foreground thread error:", e.what());
      } catch (...) {
        logger().error("Foreground thread error");
      }
      std::lock_guard lock(mutex_);
      --running_;
      done_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard lock(mutex_);
    --running_;
    throw;
  }
}

void ForegroundThreads::wait_all() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return running_ == 0; });
}

bool ForegroundThreads::wait_all_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return done_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t ForegroundThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

ForegroundThreads& foreground_threads() {
  static ForegroundThreads* instance = new ForegroundThreads();  // outlives every thread it counts
  return *instance;
}

}  // namespace quillon
