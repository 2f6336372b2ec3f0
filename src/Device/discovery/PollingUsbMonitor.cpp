/*
 * Finds arrivals and departures by comparing each full listing with the previous one, kept in
 * known_. start launches a thread that calls poll_once, then waits for period_ or until stop wakes
 * it. The callbacks run on whichever thread polls.
 */
#include "Device/discovery/PollingUsbMonitor.h"

#include "core/Logger.h"

namespace quillon {

PollingUsbMonitor::PollingUsbMonitor(Lister lister, Properties properties, std::chrono::milliseconds period)
    : lister_(std::move(lister)), properties_(std::move(properties)), period_(period) {}

PollingUsbMonitor::~PollingUsbMonitor() { stop(); }

void PollingUsbMonitor::start(Callback on_add, Callback on_remove) {
  if (thread_.joinable()) return;
  on_add_ = std::move(on_add);
  on_remove_ = std::move(on_remove);
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void PollingUsbMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so run cannot test it, miss the notification and sleep on.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PollingUsbMonitor::poll_once() {
  const std::set<std::string> now = lister_();
  if (!primed_) {
    known_ = now;
    primed_ = true;
    return;
  }
  const std::set<std::string> before = known_;
  // Stored before the reports, so a callback that throws does not get the same change again. From
  // {a, b} to {b, c}, c is added, then a removed.
  known_ = now;
  for (const auto& id : now) {
    if (!before.count(id) && on_add_) on_add_(id, properties_);
  }
  for (const auto& id : before) {
    if (!now.count(id) && on_remove_) on_remove_(id, properties_);
  }
}

void PollingUsbMonitor::run() {
  for (;;) {
    try {
      poll_once();
    } catch (const std::exception& e) {
      logger().error("USB device listing", e);
    } catch (...) {
      logger().error("USB device listing", "unknown error");
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, period_, [this] { return stop_; })) return;
  }
}

}  // namespace quillon
