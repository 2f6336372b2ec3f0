#include "UserInterface/TokenManager.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quillon {
namespace {

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string random_token_hex() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char b : bytes) {
    text.push_back(hex[b >> 4]);
    text.push_back(hex[b & 0x0F]);
  }
  return text;
}

TokenManager::TokenManager(Clock clock, double lifetimeSeconds)
    : clock_(clock ? std::move(clock) : Clock(wall_clock_now)), lifetime_(lifetimeSeconds) {}

TokenManager& TokenManager::instance() {
  // Function-local statics are made once, even under concurrent first calls.
  static TokenManager* store = new TokenManager();
  return *store;
}

std::string TokenManager::generate_token() {
  std::string token = random_token_hex();
  const double now = clock_();
  std::lock_guard lock(mutex_);
  active_tokens[token] = Entry{now};
  return token;
}

bool TokenManager::validate_token(const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(mutex_);
  auto found = active_tokens.find(token);
  if (found == active_tokens.end()) return false;
  const double age = clock_() - found->second.created_at;
  if (age > lifetime_) {
    active_tokens.erase(found);
    return false;
  }
  return true;
}

bool TokenManager::remove_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  return active_tokens.erase(token) > 0;
}

void TokenManager::clear_tokens() {
  std::lock_guard lock(mutex_);
  active_tokens.clear();
}

std::string TokenManager::replace_all_with_new_token() {
  std::string token = random_token_hex();
  const double now = clock_();
  std::lock_guard lock(mutex_);
  active_tokens.clear();
  active_tokens[token] = Entry{now};
  return token;
}

bool TokenManager::contains(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return active_tokens.count(token) > 0;
}

std::size_t TokenManager::size() const {
  std::lock_guard lock(mutex_);
  return active_tokens.size();
}

}  // namespace quillon
