#include "UserInterface/ForwardFailures.h"

namespace quillon {

namespace {
constexpr std::size_t kIdBytes = 32;
constexpr std::size_t kReasonBytes = 1000;
}  // namespace

void ForwardFailures::note(const std::string& forwardId, const std::string& reason) {
  if (forwardId.empty()) return;
  MutexLock lock(mutex_);
  if (reasons_.size() >= kKept) reasons_.pop_front();
  reasons_.emplace_back(forwardId.substr(0, kIdBytes), reason.substr(0, kReasonBytes));
}

std::optional<std::string> ForwardFailures::take(const std::string& forwardId) {
  MutexLock lock(mutex_);
  for (auto it = reasons_.begin(); it != reasons_.end(); ++it) {
    if (it->first != forwardId) continue;
    std::string reason = std::move(it->second);
    reasons_.erase(it);
    return reason;
  }
  return std::nullopt;
}

ForwardFailures& forward_failures() {
  // Never destroyed: connection threads may still note while the process ends.
  static ForwardFailures* table = new ForwardFailures;
  return *table;
}

}  // namespace quillon
