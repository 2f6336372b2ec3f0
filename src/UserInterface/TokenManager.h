#pragma once
// The login tokens of this run, in memory only: 64 hex characters from the
// system's secure random source, valid for 86400 s from their making.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Clock.h"
#include "core/Mutex.h"

namespace quillon {

class TokenManager {
 public:
  static constexpr double kTokenLifetimeSeconds = 86400.0;

  // Its wall time ages the tokens; null: the host clock.
  explicit TokenManager(std::shared_ptr<Clock> clock = nullptr, double lifetimeSeconds = kTokenLifetimeSeconds);

  // The one store of the process, made on first use from any thread.
  static TokenManager& instance();

  std::string generate_token();
  // True while stored and not older than the lifetime; an expired token is
  // removed as it is found. The age is never extended.
  bool validate_token(const std::string& token);
  // Logout: removes the token whatever its age; false when it was not stored.
  bool remove_token(const std::string& token);
  // Password change: every earlier token ends.
  void clear_tokens();
  // Password change: every earlier token ends and a fresh one becomes the
  // only token, in one step on the table.
  std::string replace_all_with_new_token();
  bool contains(const std::string& token) const;
  std::size_t size() const;

 private:
  struct Entry {
    double created_at;
  };
  const std::shared_ptr<Clock> clock_;
  double lifetime_;
  // A leaf; the clock is read before it is taken.
  mutable Mutex mutex_;
  std::map<std::string, Entry> active_tokens_ QUILLON_GUARDED_BY(mutex_);
};

// 32 bytes from the operating system's secure random source as 64
// lowercase hex characters. Throws std::runtime_error when the source fails.
std::string random_token_hex();

}  // namespace quillon
