#include "host/RecentLocalAddress.h"

namespace quillon {

RecentLocalAddress::RecentLocalAddress(std::function<std::string()> lookup, std::shared_ptr<Clock> clock,
                                       double maxAgeSeconds)
    : lookup_(std::move(lookup)), clock_(std::move(clock)), maxAgeSeconds_(maxAgeSeconds) {}

std::string RecentLocalAddress::get() {
  MutexLock lock(mutex_);
  const double now = clock_->steady();
  if (!known_ || now - lookedUpAt_ >= maxAgeSeconds_ || now < lookedUpAt_) {
    address_ = lookup_();
    lookedUpAt_ = now;
    known_ = true;
  }
  return address_;
}

}  // namespace quillon
