#pragma once
// Unbounded FIFO for many producers and one consumer. A put never blocks;
// a take waits for an item. Once closed, takes drain what is left and then
// come back empty. Only a put into an empty queue wakes the consumer: with
// items waiting it is awake or already woken. The items sit in one vector
// that keeps its room, so a put in the steady state allocates nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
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
      was_empty = waiting() == 0;
      items_.push_back(std::move(item));
    }
    if (was_empty) ready_.notify_one();
  }

  // All of `items` in order, with one wake-up; `items` is left empty with its room.
  void put_all(std::vector<T>& items) {
    if (items.empty()) return;
    bool was_empty;
    {
      std::lock_guard lock(mutex_);
      was_empty = waiting() == 0;
      items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }
    items.clear();
    if (was_empty) ready_.notify_one();
  }
  void put_all(std::vector<T>&& items) { put_all(items); }

  // Every waiting item, oldest first, once there is one; those put within
  // `gather` after the first come along (a close ends the wait). Empty once
  // the queue is closed and drained. `into` is emptied first and then swapped
  // in, so the room of both vectors goes round between taker and queue.
  void take_all(std::chrono::milliseconds gather, std::vector<T>& into) {
    into.clear();
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || waiting() != 0; });
    if (gather.count() > 0 && !closed_) ready_.wait_for(lock, gather, [&] { return closed_; });
    drop_taken();
    items_.swap(into);
  }
  std::vector<T> take_all(std::chrono::milliseconds gather) {
    std::vector<T> taken;
    take_all(gather, taken);
    return taken;
  }

  // The next item; empty once the queue is closed and drained.
  std::optional<T> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || waiting() != 0; });
    if (waiting() == 0) return std::nullopt;
    T item = std::move(items_[head_++]);
    // The taken front is dropped once it is most of the vector, so a queue
    // that never runs dry still keeps only what waits (amortised once per item).
    if (head_ == items_.size() || head_ > items_.size() / 2) drop_taken();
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
    return waiting();
  }

 private:
  std::size_t waiting() const { return items_.size() - head_; }
  void drop_taken() {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // Guarded by mutex_: the items from items_[head_] on wait, the ones before were taken.
  std::vector<T> items_;
  std::size_t head_ = 0;
  bool closed_ = false;
};

}  // namespace quillon
