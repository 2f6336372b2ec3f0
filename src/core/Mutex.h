#pragma once
// A std::mutex the thread-safety analysis knows, and its scoped lock. Fields
// it guards are marked QUILLON_GUARDED_BY(the_mutex); a condition-variable
// predicate, which the analysis sees as a function of its own, starts with
// the_mutex.assert_held().
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "core/ThreadSafety.h"

namespace quillon {

class QUILLON_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUILLON_ACQUIRE() { mutex_.lock(); }
  void unlock() QUILLON_RELEASE() { mutex_.unlock(); }
  bool try_lock() QUILLON_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the caller holds this mutex (a wait predicate
  // runs with it held); costs nothing at run time.
  void assert_held() const QUILLON_ASSERT_CAPABILITY(this) {}
  // For std::condition_variable waits through MutexLock.
  std::mutex& native() QUILLON_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; waits on a condition
// variable let it go and take it back, as std::unique_lock does.
class QUILLON_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUILLON_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() QUILLON_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate ready) {
    cv.wait(lock_, std::move(ready));
  }
  // False when the time ran out with `ready` still false.
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> period, Predicate ready) {
    return cv.wait_for(lock_, period, std::move(ready));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                  Predicate ready) {
    return cv.wait_until(lock_, deadline, std::move(ready));
  }
  // The underlying lock, for an interface that waits with a std::unique_lock.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quillon
