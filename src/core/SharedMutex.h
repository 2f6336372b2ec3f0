#pragma once
// A lock many readers hold at once and one writer alone, in which a waiting
// writer goes first: readers that keep coming never hold the writer off for
// longer than the reads already under way.
#include <pthread.h>

#include "core/ThreadSafety.h"

namespace quillon {

class QUILLON_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex();
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() QUILLON_ACQUIRE();
  void unlock() QUILLON_RELEASE();
  void lock_shared() QUILLON_ACQUIRE_SHARED();
  // False when a writer holds the lock or waits for it.
  bool try_lock_shared() QUILLON_TRY_ACQUIRE_SHARED(true);
  void unlock_shared() QUILLON_RELEASE_SHARED();

 private:
  pthread_rwlock_t lock_;
};

// Holds a SharedMutex alone (a writer) from construction to destruction.
class QUILLON_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mutex) QUILLON_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~WriteLock() QUILLON_RELEASE() { mutex_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a SharedMutex with other readers from construction to destruction.
class QUILLON_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mutex) QUILLON_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~ReadLock() QUILLON_RELEASE_GENERIC() { mutex_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mutex_;
};

}  // namespace quillon
