#include "desktop/NoneTrayIcon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/FinishProgramManager.h"
#include "core/SignalWake.h"

namespace quillon {
namespace {

// Without a wake-up (a descriptor that could not be made) the loop still
// looks at its flags this often.
constexpr int kLongestSleepMs = 1000;

}  // namespace

int NoneTrayIcon::open_stop_fd() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

NoneTrayIcon::~NoneTrayIcon() {
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void NoneTrayIcon::run(const std::atomic<bool>* interrupted, const std::atomic<bool>* exit_signal) {
  running_.store(true);
  // Made before the flags are first looked at, so no wake-up after that is lost.
  const int signal_fd = signal_wake_fd();
  bool exit_requested = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) break;
    }
    if (interrupted && interrupted->load()) {
      running_.store(false);
      throw Interrupted{};
    }
    if (exit_signal && exit_signal->load() && !exit_requested) {
      exit_requested = true;
      // The finish callbacks include this front-end's stop.
      if (finish_manager) {
        finish_manager->request_exit();
      } else {
        stop();
      }
      continue;
    }
    pollfd wakes[2] = {{stop_fd_, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(wakes, 2, kLongestSleepMs) > 0) {
      if (wakes[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(stop_fd_, &count, sizeof count);
      }
      if (wakes[1].revents & POLLIN) drain_signal_wake();
    }
  }
  running_.store(false);
}

void NoneTrayIcon::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  if (stop_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace quillon
