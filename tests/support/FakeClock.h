#pragma once
// Virtual time for every part that takes a Clock. Time moves only when the
// test moves it, or, by default, when a part sleeps: a sleep then moves time
// by its length at once. With `set_blocking(true)` a sleeping thread instead
// waits until the test advances time past its end. Coroutine waits
// (`wake_after`) are woken in due order by `advance` or `fire_next`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/Clock.h"

namespace quillon::test {

class FakeClock : public Clock {
 public:
  // Wall and steady time both start at `start`.
  explicit FakeClock(double start = 1'000'000.0) : FakeClock(start, start) {}
  FakeClock(double wall, double steady) : wall_(wall), steady_(steady) {}

  double wall() override {
    std::lock_guard guard(mutex_);
    return wall_;
  }
  double steady() override {
    std::lock_guard guard(mutex_);
    return steady_;
  }
  // A handle for parts that share their clock; the clock must outlive them.
  std::shared_ptr<Clock> handle() { return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), this); }
  // The clock as a function of wall seconds, for parts that take one; the
  // clock must outlive it.
  std::function<double()> wall_fn() {
    return [this] { return wall(); };
  }

  // Moves both clocks forward, waking the sleepers and the coroutine waits
  // that fall due (the waits in due order, each at its own time).
  void advance(double seconds) {
    std::vector<Pending> due;
    double end;
    {
      std::lock_guard guard(mutex_);
      end = steady_ + std::max(seconds, 0.0);
      while (auto next = take_earliest(end)) due.push_back(std::move(*next));
    }
    for (auto& p : due) {
      if (!p.wake()) continue;
      std::lock_guard guard(mutex_);
      move_to(p.due);
    }
    std::lock_guard guard(mutex_);
    move_to(end);
  }
  // Sets both clocks (forwards or back) without waking coroutine waits; the
  // thread sleepers that fall due wake.
  void set(double seconds) {
    std::lock_guard guard(mutex_);
    wall_ = steady_ = seconds;
    for (const Sleeper* s : sleepers_) s->cv->notify_all();
  }
  // Moves the steady clock alone (a wall clock that stood still or was set
  // back meanwhile), waking the thread sleepers that fall due.
  void advance_steady(double seconds) {
    std::lock_guard guard(mutex_);
    const double wall = wall_;
    move_to(steady_ + std::max(seconds, 0.0));
    wall_ = wall;
  }
  // Sets the wall clock alone (a clock that is set, even backwards).
  void set_wall(double seconds) {
    std::lock_guard guard(mutex_);
    wall_ = seconds;
  }

  // A sleeping thread waits for the test to move time (true) or moves it
  // itself (false, the default).
  void set_blocking(bool blocking) {
    std::lock_guard guard(mutex_);
    blocking_ = blocking;
  }
  // In blocking mode: waits (up to `limit`) until a thread sleeps, then moves
  // time to the end of the earliest sleep. False when none slept in time.
  bool wake_next_sleeper(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return earliest_sleep() > steady_; })) return false;
    move_to(earliest_sleep());
    return true;
  }

  // Fires the earliest coroutine wait due no later than `limit` and moves
  // time to its due time; false when none is due.
  bool fire_next(double limit) {
    for (;;) {
      std::optional<Pending> next;
      {
        std::lock_guard guard(mutex_);
        next = take_earliest(limit);
      }
      if (!next) return false;
      if (!next->wake()) continue;  // its waiter is gone
      std::lock_guard guard(mutex_);
      move_to(next->due);
      return true;
    }
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
            const std::function<bool()>& done) override {
    int n;
    bool blocking;
    std::function<void(int, double)> hook;
    std::function<void(double)> before;
    {
      std::lock_guard guard(mutex_);
      sleeps_.push_back(seconds);
      n = static_cast<int>(sleeps_.size());
      hook = on_sleep;
      before = before_sleep;
      blocking = blocking_;
      if (!blocking) move_to(steady_ + std::max(seconds, 0.0));
    }
    if (before) before(seconds);
    // Outside the caller's lock: the hook may tear the caller down.
    lock.unlock();
    if (hook) hook(n, seconds);
    std::this_thread::yield();
    lock.lock();
    if (!blocking) return;
    Sleeper self{0, &cv};
    {
      std::lock_guard guard(mutex_);
      self.end = steady_ + std::max(seconds, 0.0);
      sleepers_.push_back(&self);
      changed_.notify_all();
    }
    // `advance` notifies `cv`; the bounded wait covers a notice that came
    // between the check and the wait.
    while (!done()) {
      {
        std::lock_guard guard(mutex_);
        if (steady_ >= self.end) break;
      }
      cv.wait_for(lock, std::chrono::milliseconds(2));
    }
    std::lock_guard guard(mutex_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
  }

  bool wake_after(double seconds, std::function<bool()> wake) override {
    std::lock_guard guard(mutex_);
    pending_.push_back(Pending{steady_ + std::max(seconds, 0.0), seq_++, std::move(wake)});
    return true;
  }

  // The length of every sleep so far, in order.
  std::vector<double> sleeps() const {
    std::lock_guard guard(mutex_);
    return sleeps_;
  }
  // The same in whole milliseconds.
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard guard(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (double s : sleeps_) out.emplace_back(std::llround(s * 1000.0));
    return out;
  }
  void clear_sleeps() {
    std::lock_guard guard(mutex_);
    sleeps_.clear();
  }
  // Called on the sleeping thread at each sleep with its number (from 1),
  // outside the caller's lock. Set before the parts run.
  std::function<void(int, double)> on_sleep;
  // Called at each sleep while the caller still holds its lock.
  std::function<void(double)> before_sleep;

 private:
  struct Pending {
    double due;
    long seq;
    std::function<bool()> wake;
  };
  struct Sleeper {
    double end;
    std::condition_variable* cv;
  };

  // Caller holds mutex_.
  std::optional<Pending> take_earliest(double limit) {
    if (pending_.empty()) return std::nullopt;
    auto it = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    if (it->due > limit) return std::nullopt;
    Pending p = std::move(*it);
    pending_.erase(it);
    return p;
  }
  double earliest_sleep() const {
    double end = -1;
    for (const Sleeper* s : sleepers_) {
      if (s->end > steady_ && (end < 0 || s->end < end)) end = s->end;
    }
    return end;
  }
  void move_to(double steady) {
    if (steady <= steady_) return;
    wall_ += steady - steady_;
    steady_ = steady;
    for (const Sleeper* s : sleepers_) s->cv->notify_all();
  }

  mutable std::mutex mutex_;  // guards every field below
  std::condition_variable changed_;
  double wall_;
  double steady_;
  bool blocking_ = false;
  std::vector<double> sleeps_;
  std::vector<Sleeper*> sleepers_;
  std::vector<Pending> pending_;
  long seq_ = 0;
};

}  // namespace quillon::test
