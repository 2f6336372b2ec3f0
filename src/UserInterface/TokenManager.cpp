/*
 * Issues login tokens and keeps each with its creation time in one map behind a mutex. Tokens
 * enter through generate_token or replace_all_with_new_token and leave by removal, by a clear, or
 * when validate_token finds them too old. Nothing here sweeps the map, so an expired token that is
 * not checked again stays stored and counted.
 */
#include "UserInterface/TokenManager.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quillon {
namespace {

}  // namespace

std::string random_token_hex() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, or be interrupted by a signal, so the loop goes
  // on until all 32 are filled.
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::generic_category().message(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  // High half first: byte 0xA7 becomes "a7".
  for (unsigned char b : bytes) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0x0F]);
  }
  return text;
}

TokenManager::TokenManager(std::shared_ptr<Clock> clock, double lifetimeSeconds)
    : clock_(clock ? std::move(clock) : host_clock()), lifetime_(lifetimeSeconds) {}

// The store is never deleted, so code that runs during process exit can still use it.
TokenManager& TokenManager::instance() {
  // Function-local statics are made once, even under concurrent first calls.
  static TokenManager* store = new TokenManager();
  return *store;
}

std::string TokenManager::generate_token() {
  std::string token = random_token_hex();
  const double now = clock_->wall();
  MutexLock lock(mutex_);
  active_tokens_[token] = Entry{now};
  return token;
}

bool TokenManager::validate_token(const std::string& token) {
  if (token.empty()) return false;
  MutexLock lock(mutex_);
  auto found = active_tokens_.find(token);
  if (found == active_tokens_.end()) return false;
  const double age = clock_->wall() - found->second.created_at;
  // An age equal to the lifetime still passes: with 86400 s, 86400.0 holds and 86400.5 is erased.
  if (age > lifetime_) {
    active_tokens_.erase(found);
    return false;
  }
  return true;
}

bool TokenManager::remove_token(const std::string& token) {
  MutexLock lock(mutex_);
  return active_tokens_.erase(token) > 0;
}

void TokenManager::clear_tokens() {
  MutexLock lock(mutex_);
  active_tokens_.clear();
}

std::string TokenManager::replace_all_with_new_token() {
  // Made before the table is touched: if the random source throws, the old tokens stay.
  std::string token = random_token_hex();
  const double now = clock_->wall();
  MutexLock lock(mutex_);
  active_tokens_.clear();
  active_tokens_[token] = Entry{now};
  return token;
}

bool TokenManager::contains(const std::string& token) const {
  MutexLock lock(mutex_);
  return active_tokens_.count(token) > 0;
}

std::size_t TokenManager::size() const {
  MutexLock lock(mutex_);
  return active_tokens_.size();
}

}  // namespace quillon
