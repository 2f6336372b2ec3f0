#pragma once
// The headless front-end (Linux, the unit included): `run` is the main loop,
// which does nothing but keep the process alive until `stop`. It sleeps until
// `stop` or a signal handler (core/SignalWake.h) wakes it.
#include <atomic>
#include <mutex>

#include "core/WakeCounter.h"
#include "desktop/TrayIconBase.h"

namespace quillon {

class NoneTrayIcon : public TrayIconBase {
 public:
  using TrayIconBase::TrayIconBase;

  // The flags are set by signal handlers, which then call wake_from_signal().
  void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr) override;
  void stop() override;
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::mutex mutex_;  // guards stopped_
  bool stopped_ = false;  // latched: a stop before `run` still ends it
  // Woken by `stop`; polled beside the signal wake.
  WakeCounter stopWake_;
};

}  // namespace quillon
