#include "requestActions/LoginAttempts.h"

namespace quillon {

LoginAttempts::LoginAttempts(std::shared_ptr<Clock> clock, std::size_t maxAddresses)
    : clock_(clock ? std::move(clock) : host_clock()), maxAddresses_(maxAddresses ? maxAddresses : 1) {}

LoginAttempts& LoginAttempts::instance() {
  static LoginAttempts table;
  return table;
}

bool LoginAttempts::_is_rate_limited(const std::string& ip) {
  std::lock_guard lock(rate_limit_lock_);
  auto it = failed_attempts_.find(ip);
  if (it == failed_attempts_.end()) return false;
  const double now = clock_->wall();
  std::deque<double> kept;
  for (double stamp : it->second) {
    if (recent(stamp, now)) kept.push_back(stamp);
  }
  it->second = std::move(kept);
  return it->second.size() >= MAX_FAILED_ATTEMPTS;
}

void LoginAttempts::_record_failed_attempt(const std::string& ip) {
  std::lock_guard lock(rate_limit_lock_);
  const double now = clock_->wall();
  auto it = failed_attempts_.find(ip);
  if (it == failed_attempts_.end()) {
    make_room(now);
    it = failed_attempts_.emplace(ip, std::deque<double>{}).first;
  }
  it->second.push_back(now);
  // Only the newest five can decide a block.
  while (it->second.size() > MAX_FAILED_ATTEMPTS) it->second.pop_front();
}

void LoginAttempts::_clear_failed_attempts(const std::string& ip) {
  std::lock_guard lock(rate_limit_lock_);
  failed_attempts_.erase(ip);
}

std::size_t LoginAttempts::addresses() const {
  std::lock_guard lock(rate_limit_lock_);
  return failed_attempts_.size();
}

void LoginAttempts::make_room(double now) {
  if (failed_attempts_.size() < maxAddresses_) return;
  for (auto it = failed_attempts_.begin(); it != failed_attempts_.end();) {
    bool any_recent = false;
    for (double stamp : it->second) any_recent = any_recent || recent(stamp, now);
    it = any_recent ? std::next(it) : failed_attempts_.erase(it);
  }
  while (failed_attempts_.size() >= maxAddresses_) {
    auto stalest = failed_attempts_.begin();
    for (auto it = failed_attempts_.begin(); it != failed_attempts_.end(); ++it) {
      const double last = it->second.empty() ? 0.0 : it->second.back();
      const double best = stalest->second.empty() ? 0.0 : stalest->second.back();
      if (last < best) stalest = it;
    }
    failed_attempts_.erase(stalest);
  }
}

}  // namespace quillon
