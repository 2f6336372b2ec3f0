#pragma once
// Each job on a thread of its own, as start_detached_thread gives it, but a
// thread whose job has ended waits a while for the next job instead of
// ending. A stream of short jobs (one per HTTP connection) then pays for no
// thread start and end: no clone, no stack released (which flushes the TLB
// of every core the process runs on) and no exit, and the threads keep their
// per-thread caches.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/Mutex.h"

namespace quillon {

class ReusedThreads : public std::enable_shared_from_this<ReusedThreads> {
 public:
  // Threads run on stacks of `stackBytes`; at most `maxWaiting` wait for a
  // job at a time, each at most `waitLimit` before it ends.
  static std::shared_ptr<ReusedThreads> create(std::size_t stackBytes, std::size_t maxWaiting,
                                               std::chrono::milliseconds waitLimit);
  ReusedThreads(const ReusedThreads&) = delete;
  ReusedThreads& operator=(const ReusedThreads&) = delete;

  // Hands `job` to a waiting thread, or starts a thread for it. Throws
  // std::system_error when no thread can start. What the job holds is
  // released when it ends, before its thread waits again.
  void run(std::function<void()> job);
  // The waiting threads end now; from here on each job's thread ends with it.
  void close();
  std::size_t waitingThreads() const;

 private:
  // One waiting thread: the job handed to it, or the word to end. Its own
  // lock, so a hand-over does not wake it into the shared one.
  struct Waiter {
    Mutex mutex;
    std::condition_variable wake;
    std::function<void()> job QUILLON_GUARDED_BY(mutex);
    bool end QUILLON_GUARDED_BY(mutex) = false;
  };

  ReusedThreads(std::size_t stackBytes, std::size_t maxWaiting, std::chrono::milliseconds waitLimit);
  // The body of every thread: its first job, then each one handed to it.
  void serve(std::function<void()> job);
  // Waits on `me` for the next job (empty: ended, or waited too long).
  std::function<void()> nextJob(const std::shared_ptr<Waiter>& me);
  static void handOver(Waiter& waiter, std::function<void()> job);

  const std::size_t stackBytes_;
  const std::size_t maxWaiting_;
  const std::chrono::milliseconds waitLimit_;
  // Guards the list of waiters and `closed_`; taken apart from a waiter's own.
  mutable Mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiting_ QUILLON_GUARDED_BY(mutex_);
  bool closed_ QUILLON_GUARDED_BY(mutex_) = false;
};

}  // namespace quillon
