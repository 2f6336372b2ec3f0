#pragma once
// The failed sign-ins of each client address, shared by every login and
// password change of the process: an address with 5 failures less than
// 60 s old is refused without a password test. Bounded: each address keeps
// only its newest 5 time stamps, and the table holds at most `maxAddresses`
// addresses (aged ones are pruned first, then the stalest).
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/Clock.h"

namespace quillon {

class LoginAttempts {
 public:
  static constexpr std::size_t MAX_FAILED_ATTEMPTS = 5;
  static constexpr double LOCKOUT_PERIOD_SECONDS = 60.0;
  static constexpr std::size_t kMaxAddresses = 10000;

  // Its wall time ages the attempts; null: the host clock.
  explicit LoginAttempts(std::shared_ptr<Clock> clock = nullptr, std::size_t maxAddresses = kMaxAddresses);

  // The table of the process.
  static LoginAttempts& instance();

  // Drops the address's aged time stamps; true with 5 or more left.
  bool _is_rate_limited(const std::string& ip);
  void _record_failed_attempt(const std::string& ip);
  void _clear_failed_attempts(const std::string& ip);

  std::size_t addresses() const;

 private:
  bool recent(double stamp, double now) const { return now - stamp < LOCKOUT_PERIOD_SECONDS; }
  void make_room(double now);

  const std::shared_ptr<Clock> clock_;
  std::size_t maxAddresses_;
  mutable std::mutex rate_limit_lock_;  // guards failed_attempts_
  std::map<std::string, std::deque<double>> failed_attempts_;
};

}  // namespace quillon
