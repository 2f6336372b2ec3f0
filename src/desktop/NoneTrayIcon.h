#pragma once
// The headless front-end (Linux, the unit included): `run` is the main loop,
// which does nothing but keep the process alive until `stop`.
#include <condition_variable>
#include <mutex>

#include "desktop/TrayIconBase.h"

namespace quillon {

class NoneTrayIcon : public TrayIconBase {
 public:
  using TrayIconBase::TrayIconBase;

  void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr) override;
  void stop() override;
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
  std::mutex mutex_;  // guards stopped_; the loop sleeps on wake_
  std::condition_variable wake_;
  bool stopped_ = false;  // latched: a stop before `run` still ends it
};

}  // namespace quillon
