#pragma once
// The transaction lock of one link: plain (not re-entrant), released a
// fixed gap after the exchange so the instrument gets a pause between
// commands. Taking it twice on one thread is refused instead of hanging.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quillon {

class TransactionLock {
 public:
  explicit TransactionLock(std::chrono::microseconds gap = std::chrono::milliseconds(4)) : gap_(gap) {}

  void begin();
  // Waits the gap with the lock still held, then releases it.
  void end();
  bool held() const { return held_.load(); }
  bool held_by_this_thread() const;

 private:
  std::mutex mutex_;
  std::atomic<bool> held_{false};
  std::atomic<std::thread::id> owner_{};
  std::chrono::microseconds gap_;
};

}  // namespace quillon
