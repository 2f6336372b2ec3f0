#include "links/ReconnectBackoff.h"

#include <algorithm>
#include <memory>
#include <random>

namespace quillon {

ReconnectBackoff::ReconnectBackoff(BackoffSettings settings, std::function<double()> random)
    : settings_(settings), random_(std::move(random)) {
  if (!random_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

std::chrono::milliseconds ReconnectBackoff::next() {
  const double first = static_cast<double>(std::max<long long>(settings_.first.count(), 1));
  const double cap = static_cast<double>(std::max(settings_.cap.count(), settings_.first.count()));
  double base = first;
  for (int i = 0; i < attempt_ && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  if (attempt_ < 64) ++attempt_;
  const double r = std::clamp(random_(), 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<long long>(base / 2 + r * base / 2));
}

}  // namespace quillon
