#pragma once
// Threads the process waits for before it ends (a file being fetched into
// the local store at a client's request, the exit timer of an update
// installation). Every other service thread simply ends with the process.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quillon {

class ForegroundThreads {
 public:
  // Runs `body` on a new thread; an error that leaves it is logged.
  void start(std::function<void()> body);
  // Blocks until every started thread has finished.
  void wait_all();
  // The same, for at most `limit`; true when every thread has finished.
  bool wait_all_for(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
};

// The process's one set, waited for by the entry point after its run loop.
ForegroundThreads& foreground_threads();

}  // namespace quillon
