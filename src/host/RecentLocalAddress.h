#pragma once
// The host's own address as last looked up, looked up again once it is
// older than a bound: callers from other hosts are classified on every
// request, and each lookup opens and closes a socket.
#include <functional>
#include <memory>
#include <string>

#include "core/Clock.h"
#include "core/Mutex.h"

namespace quillon {

class RecentLocalAddress {
 public:
  RecentLocalAddress(std::function<std::string()> lookup, std::shared_ptr<Clock> clock, double maxAgeSeconds);

  std::string get();

 private:
  const std::function<std::string()> lookup_;
  const std::shared_ptr<Clock> clock_;
  const double maxAgeSeconds_;
  Mutex mutex_;
  // The last answer and the steady time it was looked up at.
  std::string address_ QUILLON_GUARDED_BY(mutex_);
  double lookedUpAt_ QUILLON_GUARDED_BY(mutex_) = 0;
  bool known_ QUILLON_GUARDED_BY(mutex_) = false;
};

}  // namespace quillon
