#pragma once
// Unbounded FIFO for many producers and one consumer. A put never blocks;
// a take waits for an item. Once closed, takes drain what is left and then
// come back empty. Only a put into an empty queue wakes the consumer: with
// items waiting it is awake or already woken.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace quillon {

template <class T>
class BlockingQueue {
 public:
  void put(T item) {
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      was_empty = items_.empty();
      items_.push_back(std::move(item));
    }
    if (was_empty) ready_.notify_one();
  }

  // All of `items` in order, with one wake-up.
  void put_all(std::vector<T> items) {
    if (items.empty()) return;
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      was_empty = items_.empty();
      for (auto& item : items) items_.push_back(std::move(item));
    }
    if (was_empty) ready_.notify_one();
  }

  // Every waiting item, oldest first, once there is one; those put within
  // `gather` after the first come along (a close ends the wait). Empty once
  // the queue is closed and drained.
  std::deque<T> take_all(std::chrono::milliseconds gather) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (gather.count() > 0 && !closed_) ready_.wait_for(lock, gather, [&] { return closed_; });
    std::deque<T> taken;
    taken.swap(items_);
    return taken;
  }

  // The next item; empty once the queue is closed and drained.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quillon
