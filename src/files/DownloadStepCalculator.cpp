#include "files/DownloadStepCalculator.h"

#include <chrono>

namespace quillon {

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

DownloadStepCalculator::DownloadStepCalculator(int defaultStep, Clock clock)
    : DownloadStep(defaultStep), clock_(clock ? std::move(clock) : Clock(wall_clock_now)) {}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
  const double now = clock_();
  std::lock_guard lock(mutex_);
  lastReadTime_[serial] = now;
}

int DownloadStepCalculator::getStepSize(const std::string& serial) {
  const auto stored = lastReadTime(serial);
  if (!stored) return kLargeStep;
  // A clock set back gives a negative age: still interactive.
  return clock_() - *stored > kInteractiveSeconds ? kLargeStep : kSmallStep;
}

std::optional<double> DownloadStepCalculator::lastReadTime(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = lastReadTime_.find(serial);
  if (it == lastReadTime_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon
