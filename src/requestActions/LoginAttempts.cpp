#include "requestActions/LoginAttempts.h"

#include <chrono>

namespace quillon {

namespace {
double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

LoginAttempts::LoginAttempts(Clock clock, std::size_t maxAddresses)
    : clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)), maxAddresses_(maxAddresses ? maxAddresses : 1) {}

LoginAttempts& LoginAttempts::instance() {
  static LoginAttempts table;
  return table;
}

bool LoginAttempts::_is_rate_limited(const std::string& ip) {
  std::lock_guard lock(_rate_limit_lock);
  auto it = _failed_attempts.find(ip);
  if (it == _failed_attempts.end()) return false;
  const double now = clock_();
  std::deque<double> kept;
  for (double stamp : it->second) {
    if (recent(stamp, now)) kept.push_back(stamp);
  }
  it->second = std::move(kept);
  return it->second.size() >= MAX_FAILED_ATTEMPTS;
}

void LoginAttempts::_record_failed_attempt(const std::string& ip) {
  std::lock_guard lock(_rate_limit_lock);
  const double now = clock_();
  auto it = _failed_attempts.find(ip);
  if (it == _failed_attempts.end()) {
    make_room(now);
    it = _failed_attempts.emplace(ip, std::deque<double>{}).first;
  }
  it->second.push_back(now);
  // Only the newest five can decide a block.
  while (it->second.size() > MAX_FAILED_ATTEMPTS) it->second.pop_front();
}

void LoginAttempts::_clear_failed_attempts(const std::string& ip) {
  std::lock_guard lock(_rate_limit_lock);
  _failed_attempts.erase(ip);
}

std::size_t LoginAttempts::addresses() const {
  std::lock_guard lock(_rate_limit_lock);
  return _failed_attempts.size();
}

void LoginAttempts::make_room(double now) {
  if (_failed_attempts.size() < maxAddresses_) return;
  for (auto it = _failed_attempts.begin(); it != _failed_attempts.end();) {
    bool any_recent = false;
    for (double stamp : it->second) any_recent = any_recent || recent(stamp, now);
    it = any_recent ? std::next(it) : _failed_attempts.erase(it);
  }
  while (_failed_attempts.size() >= maxAddresses_) {
    auto stalest = _failed_attempts.begin();
    for (auto it = _failed_attempts.begin(); it != _failed_attempts.end(); ++it) {
      const double last = it->second.empty() ? 0.0 : it->second.back();
      const double best = stalest->second.empty() ? 0.0 : stalest->second.back();
      if (last < best) stalest = it;
    }
    _failed_attempts.erase(stalest);
  }
}

}  // namespace quillon
