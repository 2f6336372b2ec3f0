#pragma once
// Turns among the file transfers of one instrument, taken at part edges:
// HIGH transfers never wait and hold back every MEDIUM and LOW one; of the
// MEDIUM and LOW transfers one at a time holds the turn, MEDIUM before LOW,
// first come first served within a priority.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "files/EventFlag.h"

namespace quillon {

enum class Priority { HIGH = 1, MEDIUM = 2, LOW = 3 };

class PriorityController {
 public:
  using Flag = std::shared_ptr<EventFlag>;

  // The task's flag (set once it holds the turn); null for HIGH.
  Flag add_task(Priority priority);
  // Ends the task of `flag` (null for HIGH). A task that holds the turn
  // gives it on; one that does not only leaves its queue, so it never takes
  // another task's turn and the turn never goes to an ended task.
  void finish_task(Priority priority, const Flag& flag);

  // For tests and the benchmark: the state under the lock.
  int high_active() const;
  Flag current() const;
  std::optional<Priority> current_priority() const;
  std::size_t queued(Priority priority) const;

 private:
  void _high_started();
  void _high_finished();           // caller holds lock_
  void _schedule_next_locked();    // caller holds lock_

  mutable std::mutex lock_;  // guards every field below
  int high_active_ = 0;
  Flag current_;
  std::optional<Priority> current_priority_;
  std::map<Priority, std::deque<Flag>> queues_{{Priority::MEDIUM, {}}, {Priority::LOW, {}}};
};

}  // namespace quillon
