#pragma once
// The sign-in cookie "token": its set and clearing forms, and reading it
// from a request's Cookie header.
#include <chrono>
#include <string>

namespace quillon {

inline constexpr int kCookieMaxAgeSeconds = 86400;

// HttpOnly, SameSite=Lax, Path=/, Max-Age and Expires a day on; Secure when
// the front speaks HTTPS.
std::string sign_in_cookie(const std::string& token, bool secure,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Empty value, expired in 1970, same attributes, no Max-Age.
std::string clearing_cookie(bool secure);
// The cookie's value in a Cookie header, empty when absent.
std::string cookie_token(const std::string& cookieHeader);

}  // namespace quillon
