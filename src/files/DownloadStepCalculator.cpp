#include "files/DownloadStepCalculator.h"

namespace quillon {

DownloadStepCalculator::DownloadStepCalculator(int defaultStep, std::shared_ptr<Clock> clock)
    : DownloadStep(defaultStep), clock_(clock ? std::move(clock) : host_clock()) {}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
  const double now = clock_->wall();
  std::lock_guard lock(mutex_);
  lastReadTime_[serial] = now;
}

int DownloadStepCalculator::getStepSize(const std::string& serial) {
  const auto stored = lastReadTime(serial);
  if (!stored) return kLargeStep;
  // A clock set back gives a negative age: still interactive.
  return clock_->wall() - *stored > kInteractiveSeconds ? kLargeStep : kSmallStep;
}

std::optional<double> DownloadStepCalculator::lastReadTime(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = lastReadTime_.find(serial);
  if (it == lastReadTime_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon
