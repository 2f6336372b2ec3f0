#include "core/WakeCounter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quillon {

WakeCounter::WakeCounter() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeCounter::~WakeCounter() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeCounter::notify() const noexcept {
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);  // a full counter is readable already
}

void WakeCounter::drain() const noexcept {
  if (fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

}  // namespace quillon
