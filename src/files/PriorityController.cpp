#include "files/PriorityController.h"

#include <algorithm>

namespace quillon {

PriorityController::Flag PriorityController::add_task(Priority priority) {
  if (priority == Priority::HIGH) {
    _high_started();
    return nullptr;
  }
  auto flag = std::make_shared<EventFlag>();
  std::lock_guard lock(lock_);
  queues_[priority].push_back(flag);
  _schedule_next_locked();
  return flag;
}

void PriorityController::finish_task(Priority priority, const Flag& flag) {
  std::lock_guard lock(lock_);
  if (priority == Priority::HIGH) {
    _high_finished();
    return;
  }
  if (flag && flag == current_) {
    current_.reset();
    current_priority_.reset();
    _schedule_next_locked();
    return;
  }
  for (auto& [p, queue] : queues_) queue.erase(std::remove(queue.begin(), queue.end(), flag), queue.end());
}

void PriorityController::_high_started() {
  std::lock_guard lock(lock_);
  ++high_active_;
  if (current_) {
    current_->clear();
    queues_[*current_priority_].push_front(current_);
    current_.reset();
    current_priority_.reset();
  }
}

void PriorityController::_high_finished() {
  if (high_active_ > 0) --high_active_;
  if (high_active_ == 0) _schedule_next_locked();
}

void PriorityController::_schedule_next_locked() {
  if (high_active_ > 0) return;
  if (current_priority_ == Priority::MEDIUM) return;
  auto& medium = queues_[Priority::MEDIUM];
  if (!medium.empty()) {
    if (current_priority_ == Priority::LOW && current_) {
      current_->clear();
      queues_[Priority::LOW].push_front(current_);
    }
    current_ = medium.front();
    medium.pop_front();
    current_priority_ = Priority::MEDIUM;
    current_->set();
    return;
  }
  if (current_priority_ == Priority::LOW) return;
  auto& low = queues_[Priority::LOW];
  if (!low.empty()) {
    current_ = low.front();
    low.pop_front();
    current_priority_ = Priority::LOW;
    current_->set();
    return;
  }
  current_.reset();
  current_priority_.reset();
}

int PriorityController::high_active() const {
  std::lock_guard lock(lock_);
  return high_active_;
}

PriorityController::Flag PriorityController::current() const {
  std::lock_guard lock(lock_);
  return current_;
}

std::optional<Priority> PriorityController::current_priority() const {
  std::lock_guard lock(lock_);
  return current_priority_;
}

std::size_t PriorityController::queued(Priority priority) const {
  std::lock_guard lock(lock_);
  auto it = queues_.find(priority);
  return it == queues_.end() ? 0 : it->second.size();
}

}  // namespace quillon
