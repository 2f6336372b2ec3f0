#pragma once
// The bytes one client door holds for requests and replies in flight,
// counted against one bound for the whole door: a crowd of callers that send
// large requests and never read the replies holds at most the budget, not a
// multiple of the per-request bound. A connection holds a Reservation that
// grows as it reads, parses and answers, and gives everything back when it
// ends (or when a piece in flight has been written). The last eighth of the
// budget is kept for small reservations (at most a 64th of it each): callers
// with small requests get in beside a crowd of large ones.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/Mutex.h"

namespace quillon {

class MemoryBudget {
 public:
  // `door` names it in log lines ("HTTP API", "WebSocket", "Web front").
  MemoryBudget(std::size_t limitBytes, std::string door);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  class Reservation {
   public:
    Reservation() = default;
    explicit Reservation(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation() { release(); }
    // Adds `bytes` once the door has room for them, waiting at most `wait`
    // (zero: only if there is room now). False, with nothing added, when no
    // room came or `bytes` alone pass the whole budget.
    bool grow(std::size_t bytes, std::chrono::milliseconds wait);
    // Gives back what is held above `bytes` (a piece that has been written).
    void shrink_to(std::size_t bytes);
    void release() { shrink_to(0); }
    std::size_t bytes() const { return bytes_; }

   private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
  };

  std::size_t limit() const { return limit_; }
  std::size_t held() const;
  // The most held at once since the start.
  std::size_t peak() const;
  // Reservations that found no room in time.
  std::size_t refusals() const;

 private:
  bool take(std::size_t bytes, std::chrono::milliseconds wait);
  void give(std::size_t bytes);

  const std::size_t limit_;
  const std::string door_;
  // A leaf: held only to count.
  mutable Mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::size_t peak_ QUILLON_GUARDED_BY(mutex_) = 0;
  std::size_t refusals_ QUILLON_GUARDED_BY(mutex_) = 0;
  // A full budget is logged at most once per pause.
  static constexpr std::chrono::seconds kFullLogPause{60};
  std::chrono::steady_clock::time_point lastFullLog_ QUILLON_GUARDED_BY(mutex_){};
  bool loggedFull_ QUILLON_GUARDED_BY(mutex_) = false;
};

// What one JSON text from outside holds once parsed, at most: its bytes
// plus a share for every value it can make (each value, its slot in a list
// or object, the text or key it carries). Linear in the text; never less
// than the value the parser builds of it.
std::size_t parsed_json_bytes_bound(std::string_view text);

}  // namespace quillon
