#include "core/ServiceControl.h"

#include <exception>

#include "core/Logger.h"
#include "core/ThreadJoin.h"

namespace quillon {

ServiceControl::ServiceControl(std::string name, std::function<void()> apply, std::chrono::milliseconds wait,
                               std::shared_ptr<Clock> clock, std::function<void()> interrupt)
    : name_(std::move(name)),
      apply_(std::move(apply)),
      interrupt_(std::move(interrupt)),
      wait_(wait),
      clock_(clock ? std::move(clock) : host_clock()),
      thread_([this] { run(); }) {
  MutexLock lock(mutex_);
  worker_ = thread_.get_id();
}

ServiceControl::~ServiceControl() { close(); }

void ServiceControl::close() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  interrupt_running(UINT64_MAX);
  join_unless_self(thread_);  // a change that closes its own control lets the thread end alone
}

void ServiceControl::request_async() {
  std::uint64_t mine = 0;
  {
    MutexLock lock(mutex_);
    if (closing_) return;
    mine = ++asked_;
  }
  changed_.notify_all();
  interrupt_running(mine);
}

void ServiceControl::interrupt_running(std::uint64_t ask) {
  if (!interrupt_) return;
  {
    MutexLock lock(mutex_);
    // A change that already covers the ask is not cut short.
    if (!running_ || begun_ >= ask) return;
  }
  // Outside the lock: the running change may take it meanwhile. At worst a
  // change that began just now stops waiting for its service; the service
  // goes on coming up.
  interrupt_();
}

bool ServiceControl::request() {
  std::uint64_t mine = 0;
  {
    MutexLock lock(mutex_);
    if (closing_) return false;
    mine = ++asked_;
    changed_.notify_all();
    if (std::this_thread::get_id() == worker_) return false;  // it would wait for itself
  }
  interrupt_running(mine);
  MutexLock lock(mutex_);
  const double seconds = std::chrono::duration<double>(wait_).count();
  clock_->wait(lock.native(), changed_, seconds, [this, mine] {
    mutex_.assert_held();
    return done_ >= mine || closing_;
  });
  if (done_ >= mine) return true;
  logger().warning(name_ + ": the change was not done within " + std::to_string(wait_.count()) +
                   " ms; it goes on in the background");
  return false;
}

std::uint64_t ServiceControl::asked() const {
  MutexLock lock(mutex_);
  return asked_;
}

std::uint64_t ServiceControl::carried_out() const {
  MutexLock lock(mutex_);
  return runs_;
}

void ServiceControl::run() {
  MutexLock lock(mutex_);
  for (;;) {
    lock.wait(changed_, [this] {
      mutex_.assert_held();
      return closing_ || asked_ > begun_;
    });
    if (closing_) return;
    const std::uint64_t covered = asked_;
    begun_ = covered;
    running_ = true;
    lock.native().unlock();
    try {
      apply_();
    } catch (const std::exception& e) {
      logger().error(name_ + ":", e.what());
    } catch (...) {
      logger().error(name_ + ": the change failed");
    }
    lock.native().lock();
    running_ = false;
    done_ = covered;
    ++runs_;
    changed_.notify_all();
  }
}

}  // namespace quillon
