#pragma once
// Waiting in tests. A fixture that records what happens announces each change
// on a condition variable (`Changes`), so a waiter wakes at once; a real part
// that announces nothing is asked again and again (`eventually`). The limits
// are safety nets against hangs, never measured times.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillon::test {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Asks `ready` until it holds; false once `limit` has passed without.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = kWaitLimit);

// The mutex of a recording fixture and the condition its waiters sleep on.
class Changes {
 public:
  // Runs `change` with the lock held, then wakes every waiter.
  template <class Change>
  decltype(auto) update(Change&& change) {
    struct Notify {
      std::condition_variable& cv;
      ~Notify() { cv.notify_all(); }
    } notify{changed_};
    std::lock_guard lock(mutex_);
    return change();
  }
  // Runs `change` with the lock held and wakes nobody yet: for a change that
  // is announced by notify() after more work outside the lock.
  template <class Change>
  decltype(auto) quietly(Change&& change) {
    std::lock_guard lock(mutex_);
    return change();
  }
  // Reads with the lock held.
  template <class Read>
  decltype(auto) read(Read&& what) const {
    std::lock_guard lock(mutex_);
    return what();
  }
  // Waits until `ready`, called with the lock held, is true.
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, ready);
  }
  // Wakes the waiters to look again (after a change made elsewhere).
  void notify() const { changed_.notify_all(); }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace quillon::test
