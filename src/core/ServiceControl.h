#pragma once
// The one path by which a settings change stops, starts or moves a service.
// Every change runs on the control's own thread, one at a time, so a stop
// and a start never overlap and nobody joins the thread they run on. A
// change reads the settings when it begins: requests that arrive while one
// runs fold into the next one, which brings the service to the state saved
// last. A caller waits for its change at most a bounded time.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/Clock.h"
#include "core/Mutex.h"

namespace quillon {

class ServiceControl {
 public:
  // `apply` brings the service to what the settings ask for now; what it
  // throws is logged. `wait` bounds how long `request` holds its caller.
  // `interrupt` (optional, never blocking) cuts a running `apply` short: it
  // is called when a newer change is asked for, or the control closes,
  // while one runs, since that one is out of date then.
  ServiceControl(std::string name, std::function<void()> apply, std::chrono::milliseconds wait,
                 std::shared_ptr<Clock> clock = nullptr, std::function<void()> interrupt = nullptr);
  // close().
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Asks for a change and waits until one that began after this call has
  // ended, or the bound has passed; true when it ended. On the control's own
  // thread (an `apply` that asks again) it only asks.
  bool request();
  // Asks without waiting (a caller that must not block, such as an event loop).
  void request_async();
  // Ends the thread after the change in progress; later requests do nothing.
  void close();

  // Changes asked for, and changes carried out (each may cover several asks).
  std::uint64_t asked() const;
  std::uint64_t carried_out() const;

 private:
  void run();
  // Calls `interrupt_` when a change that began before ask number `ask` runs.
  void interrupt_running(std::uint64_t ask);

  const std::string name_;
  const std::function<void()> apply_;
  const std::function<void()> interrupt_;
  const std::chrono::milliseconds wait_;
  const std::shared_ptr<Clock> clock_;
  // Guards the counters and the closing flag; never held while `apply_` runs.
  mutable Mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t asked_ QUILLON_GUARDED_BY(mutex_) = 0;  // number of the latest ask
  std::uint64_t begun_ QUILLON_GUARDED_BY(mutex_) = 0;  // latest ask covered by the change running or done
  std::uint64_t done_ QUILLON_GUARDED_BY(mutex_) = 0;   // latest ask covered by a finished change
  std::uint64_t runs_ QUILLON_GUARDED_BY(mutex_) = 0;
  bool running_ QUILLON_GUARDED_BY(mutex_) = false;  // `apply_` is under way
  bool closing_ QUILLON_GUARDED_BY(mutex_) = false;
  std::thread::id worker_ QUILLON_GUARDED_BY(mutex_);  // the thread below, read without touching it
  std::thread thread_;
};

}  // namespace quillon
