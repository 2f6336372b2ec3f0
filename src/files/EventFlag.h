#pragma once
// A flag threads wait on: set wakes every waiter, clear makes later waits
// block, wait blocks while clear (no time-out).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillon {

class EventFlag {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return set_; });
  }
  // False when still clear after `limit`.
  bool wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;  // guards set_
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace quillon
