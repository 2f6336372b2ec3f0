#include "files/DownloadStepCalculator.h"

#include <algorithm>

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

int DownloadStepCalculator::partSize(const std::string& serial) {
  const int step = getStepSize(serial);
  std::optional<double> rate;
  {
    std::lock_guard lock(mutex_);
    auto it = linkRate_.find(serial);
    if (it != linkRate_.end()) rate = it->second;
  }
  // The first part is small: its time tells how fast the link is.
  if (!rate) return std::min(step, kSmallestStep);
  const double fits = *rate * kPartSeconds;
  return fits >= step ? step : std::max(kSmallestStep, static_cast<int>(fits));
}

void DownloadStepCalculator::notePartRead(const std::string& serial, std::size_t bytes, double seconds) {
  if (bytes == 0) return;
  // A part faster than the clock can tell counts as taking a millisecond.
  const double rate = static_cast<double>(bytes) / std::max(seconds, 0.001);
  std::lock_guard lock(mutex_);
  linkRate_[serial] = rate;
}

std::optional<double> DownloadStepCalculator::lastReadTime(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = lastReadTime_.find(serial);
  if (it == lastReadTime_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon
