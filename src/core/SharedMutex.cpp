#include "core/SharedMutex.h"

#include <cerrno>
#include <system_error>

namespace quillon {
namespace {

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(result, std::generic_category(), what);
}

}  // namespace

SharedMutex::SharedMutex() {
  pthread_rwlockattr_t attributes;
  check(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
  // The default lets readers that keep coming starve a writer for ever.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int made = pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  check(made, "pthread_rwlock_init");
}

SharedMutex::~SharedMutex() { pthread_rwlock_destroy(&lock_); }

void SharedMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "pthread_rwlock_wrlock"); }
void SharedMutex::unlock() { pthread_rwlock_unlock(&lock_); }
void SharedMutex::lock_shared() {
  // A read lock can fail only when too many readers hold it; try again.
  int result;
  while ((result = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  check(result, "pthread_rwlock_rdlock");
}
bool SharedMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
void SharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace quillon
