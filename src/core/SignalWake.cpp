#include "core/SignalWake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace quillon {
namespace {

std::atomic<int> g_wake_fd{-1};

}  // namespace

int signal_wake_fd() {
  int fd = g_wake_fd.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  if (g_wake_fd.compare_exchange_strong(fd, made)) return made;
  ::close(made);  // another thread made it first
  return fd;
}

void wake_from_signal() noexcept {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void drain_signal_wake() noexcept {
  const int fd = g_wake_fd.load();
  if (fd < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace quillon
