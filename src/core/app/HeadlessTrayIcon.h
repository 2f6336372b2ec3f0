#pragma once
// The Linux front-end: no icon, no window. `run` holds the main thread until
// `stop` (or an interrupt from the terminal) ends it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quillon {

class NotifierInterface;
class FinishProgramManager;

class HeadlessTrayIcon {
 public:
  HeadlessTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                   std::string address = "http://localhost")
      : notifier(notifier), finish_manager(finish_manager), address(std::move(address)) {}

  // Returns once stopped; a stop that came before `run` ends it at once.
  // Throws Interrupted when `interrupted` becomes true. When `exit_signal`
  // becomes true (a termination signal) it requests the exit, as the tray
  // menu's quit does, so the finish callbacks run.
  void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr);
  // From any thread; never blocks.
  void stop();

  struct Interrupted {};

  NotifierInterface* const notifier;
  FinishProgramManager* const finish_manager;
  const std::string address;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

}  // namespace quillon
