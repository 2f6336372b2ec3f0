/*
 * Runs each job on a detached thread that then parks itself in a shared list, from which the
 * latest parked is taken first. Whoever removes a waiter from that list, under the shared lock,
 * settles what becomes of it: a new job, the word to end, or its own timeout. So a job is never
 * handed to a thread that has given up waiting.
 */
#include "core/ReusedThreads.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <utility>

#include "core/DetachedThread.h"

namespace quillon {

std::shared_ptr<ReusedThreads> ReusedThreads::create(std::size_t stackBytes, std::size_t maxWaiting,
                                                     std::chrono::milliseconds waitLimit) {
  return std::shared_ptr<ReusedThreads>(new ReusedThreads(stackBytes, maxWaiting, waitLimit));
}

ReusedThreads::ReusedThreads(std::size_t stackBytes, std::size_t maxWaiting, std::chrono::milliseconds waitLimit)
    : stackBytes_(stackBytes), maxWaiting_(maxWaiting), waitLimit_(waitLimit) {
  MutexLock lock(mutex_);
  // Room for the most that can wait, so the push_back in serve, which stands outside its try
  // block, never has to allocate.
  waiting_.reserve(maxWaiting_);
}

void ReusedThreads::handOver(Waiter& waiter, std::function<void()> job) {
  {
    MutexLock lock(waiter.mutex);
    waiter.job = std::move(job);
  }
  // The caller holds the waiter, so it outlives this wake-up.
  waiter.wake.notify_one();
}

void ReusedThreads::run(std::function<void()> job) {
  std::shared_ptr<Waiter> waiter;
  {
    MutexLock lock(mutex_);
    if (!waiting_.empty()) {
      waiter = std::move(waiting_.back());
      waiting_.pop_back();
    }
  }
  if (waiter) {
    handOver(*waiter, std::move(job));
    return;
  }
  // The closure owns a reference to this object, so the lock and list that serve uses outlive the
  // creator's own pointer.
  start_detached_thread(stackBytes_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->serve(std::move(job));
  });
}

void ReusedThreads::serve(std::function<void()> job) {
  const auto me = std::make_shared<Waiter>();
  while (job) {
    try {
      job();
    } catch (const std::exception& e) {
      std::cerr << "A job on a reused thread failed: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "A job on a reused thread failed" << std::endl;
    }
    job = nullptr;  // what the job held goes now, not when the next one comes
    {
      MutexLock lock(mutex_);
      // With a maxWaiting_ of 0 every thread ends here after its first job.
      if (closed_ || waiting_.size() >= maxWaiting_) return;
      waiting_.push_back(me);
    }
    job = nextJob(me);
  }
}

std::function<void()> ReusedThreads::nextJob(const std::shared_ptr<Waiter>& me) {
  auto taken = [&] {
    me->mutex.assert_held();
    return me->job != nullptr || me->end;
  };
  {
    MutexLock lock(me->mutex);
    // On the word to end the job is still null, so the empty result stops serve's loop.
    if (lock.wait_for(me->wake, waitLimit_, taken)) return std::exchange(me->job, nullptr);
  }
  {
    MutexLock lock(mutex_);
    // Still listed means nobody has picked this waiter, and removing it under the lock keeps it
    // so.
    auto it = std::find(waiting_.begin(), waiting_.end(), me);
    if (it != waiting_.end()) {
      waiting_.erase(it);
      return nullptr;  // waited too long
    }
  }
  // Taken off the list just as the wait ran out: its job (or close's word) is on its way.
  MutexLock lock(me->mutex);
  lock.wait(me->wake, taken);
  return std::exchange(me->job, nullptr);
}

void ReusedThreads::close() {
  std::vector<std::shared_ptr<Waiter>> ending;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    ending.swap(waiting_);
  }
  for (auto& waiter : ending) {
    {
      MutexLock lock(waiter->mutex);
      waiter->end = true;
    }
    waiter->wake.notify_one();
  }
}

std::size_t ReusedThreads::waitingThreads() const {
  MutexLock lock(mutex_);
  return waiting_.size();
}

}  // namespace quillon
