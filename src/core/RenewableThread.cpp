#include "core/RenewableThread.h"

#include <memory>
#include <system_error>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillon {

void give_free_heap_back() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void RenewableThread::start(std::function<void()> first) {
  MutexLock lock(mutex_);
  current_ = std::thread(first ? std::move(first) : work_);
}

bool RenewableThread::renewed_here() {
  if (!renewal_requested()) return false;
  MutexLock lock(mutex_);
  if (joining_) return false;
  requested_.store(false, std::memory_order_relaxed);
  // Shared, so that a successor that cannot be started leaves this handle
  // in place instead of taking it down with it.
  auto ended = std::make_shared<std::thread>(std::move(current_));
  try {
    current_ = std::thread([this, ended] {
      // The old thread's cache is back in the heap once it has ended.
      ended->join();
      give_free_heap_back();
      work_();
    });
  } catch (const std::system_error&) {
    current_ = std::move(*ended);
    return false;
  }
  return true;
}

void RenewableThread::join() {
  std::thread last;
  {
    MutexLock lock(mutex_);
    joining_ = true;
    last = std::move(current_);
  }
  if (last.joinable()) last.join();
}

}  // namespace quillon
