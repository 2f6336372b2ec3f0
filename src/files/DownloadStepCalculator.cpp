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

int DownloadStepCalculator::partSize(const std::string& serial, double seconds) {
  const int step = getStepSize(serial);
  std::optional<LastPart> last;
  {
    std::lock_guard lock(mutex_);
    auto it = lastPart_.find(serial);
    if (it != lastPart_.end()) last = it->second;
  }
  // The first part is small: its time tells how fast the link is.
  if (!last) return std::min(step, kFirstStep);
  const double fits = last->bytesPerSecond * std::clamp(seconds, 0.0, kPartSeconds);
  const double grown = static_cast<double>(last->bytes) * kGrowth;
  const double size = std::min({fits, grown, static_cast<double>(step)});
  return std::min(step, std::max(kSmallestStep, static_cast<int>(size)));
}

void DownloadStepCalculator::notePartRead(const std::string& serial, std::size_t bytes, double seconds) {
  if (bytes == 0) return;
  // A part faster than the clock can tell counts as taking a millisecond.
  const double rate = static_cast<double>(bytes) / std::max(seconds, 0.001);
  std::lock_guard lock(mutex_);
  lastPart_[serial] = LastPart{rate, bytes};
}

std::optional<double> DownloadStepCalculator::lastReadTime(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = lastReadTime_.find(serial);
  if (it == lastReadTime_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillon
