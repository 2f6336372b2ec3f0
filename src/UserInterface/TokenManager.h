#pragma once
// The login tokens of this run, in memory only: 64 hex characters from the
// system's secure random source, valid for 86400 s from their making.
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quillon {

class TokenManager {
 public:
  // Wall-clock seconds since the epoch, with fraction.
  using Clock = std::function<double()>;
  static constexpr double kTokenLifetimeSeconds = 86400.0;

  explicit TokenManager(Clock clock = {}, double lifetimeSeconds = kTokenLifetimeSeconds);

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
  Clock clock_;
  double lifetime_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> active_tokens;
};

// 32 bytes from the operating system's secure random source as 64
// lowercase hex characters. Throws std::runtime_error when the source fails.
std::string random_token_hex();

}  // namespace quillon
