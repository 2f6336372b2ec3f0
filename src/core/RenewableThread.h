#pragma once
// A long-lived worker thread that can pass its work on to a fresh thread.
//
// The C library keeps, for each thread and for its whole life, a cache of the
// blocks it freed last. Blocks a worker freed while it served a crowd of
// instruments stay in that cache after the crowd has gone, each holding a heap
// page that nothing else uses. Renewing the worker ends the old thread, whose
// cache then goes back to the heap, and the heap's free pages go back to the
// system before the fresh thread carries on with the work.
//
// The worker's loop asks `renewed_here()` at a point where it holds no state
// of its own; when that answers true, a successor has taken over and the loop
// returns at once.
#include <atomic>
#include <functional>
#include <thread>

#include "core/Mutex.h"

namespace quillon {

// Gives the heap's free pages back to the system (a no-op where the C
// library has no such call).
void give_free_heap_back();

class RenewableThread {
 public:
  // `work` is what a successor runs: the loop, continued.
  explicit RenewableThread(std::function<void()> work) : work_(std::move(work)) {}
  RenewableThread(const RenewableThread&) = delete;
  RenewableThread& operator=(const RenewableThread&) = delete;
  // The owner ends the loop and calls join() before this.
  ~RenewableThread() { join(); }

  // Starts the first thread, with `first` (the loop and what comes before
  // it) or, without it, the work itself.
  void start(std::function<void()> first = nullptr);

  // Any thread: the worker renews at its next safe point. The owner wakes the
  // worker if it may be asleep.
  void request_renewal() { requested_.store(true, std::memory_order_relaxed); }
  bool renewal_requested() const { return requested_.load(std::memory_order_relaxed); }

  // The worker, at its safe point: true when a successor has taken over and
  // the calling thread must return. False when no renewal was asked for, the
  // owner is joining, or no thread could be started (the caller carries on).
  bool renewed_here();

  // Joins the thread doing the work now; no renewal starts after this.
  void join();

 private:
  const std::function<void()> work_;
  std::atomic<bool> requested_{false};
  Mutex mutex_;
  std::thread current_ QUILLON_GUARDED_BY(mutex_);
  bool joining_ QUILLON_GUARDED_BY(mutex_) = false;
};

}  // namespace quillon
