#include "files/DownloadStepCalculator.h"

#include <algorithm>

namespace quillon {

DownloadStepCalculator::DownloadStepCalculator(int defaultStep, std::shared_ptr<Clock> clock)
    : DownloadStep(defaultStep), clock_(clock ? std::move(clock) : host_clock()) {}

void DownloadStepCalculator::updateReadTime(const std::string& serial) {
  const double now = clock_->wall();
  std::lock_guard lock(mutex_);
  forgetStaleLocked(now);
  lastReadTime_[serial] = now;
}

void DownloadStepCalculator::forgetStaleLocked(double now) {
  if (now < nextSweep_ && nextSweep_ - now <= kInteractiveSeconds) return;  // also sweeps after a clock set back
  nextSweep_ = now + kInteractiveSeconds;
  std::erase_if(lastReadTime_, [now](const auto& entry) { return now - entry.second > kInteractiveSeconds; });
  std::erase_if(lastPart_, [now](const auto& entry) { return now - entry.second.noted > kInteractiveSeconds; });
}

int DownloadStepCalculator::getStepSize(const std::string& serial) {
  const auto stored = lastReadTime(serial);
  if (!stored) return kLargeStep;
  // A clock set back gives a negative age: still interactive.
  return clock_->wall() - *stored > kInteractiveSeconds ? kLargeStep : kSmallStep;
}

int DownloadStepCalculator::partSize(const std::string& serial, double seconds) {
  const int step = getStepSize(serial);
  const double now = clock_->wall();
  std::optional<LastPart> last;
  {
    std::lock_guard lock(mutex_);
    auto it = lastPart_.find(serial);
    if (it != lastPart_.end() && now - it->second.noted <= kInteractiveSeconds) last = it->second;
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
  const double now = clock_->wall();
  std::lock_guard lock(mutex_);
  forgetStaleLocked(now);
  lastPart_[serial] = LastPart{rate, bytes, now};
}

void DownloadStepCalculator::forget(const std::string& serial) {
  std::lock_guard lock(mutex_);
  lastReadTime_.erase(serial);
  lastPart_.erase(serial);
}

std::optional<double> DownloadStepCalculator::lastReadTime(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto it = lastReadTime_.find(serial);
  if (it == lastReadTime_.end()) return std::nullopt;
  return it->second;
}

std::size_t DownloadStepCalculator::remembered() const {
  std::lock_guard lock(mutex_);
  std::size_t count = lastReadTime_.size();
  for (const auto& entry : lastPart_) count += lastReadTime_.count(entry.first) == 0 ? 1 : 0;
  return count;
}

}  // namespace quillon
