#pragma once
// The sign-in cookie "token": its set and clearing forms, and reading it
// from a request's Cookie header.
#include <chrono>
#include <string>

namespace quillon {

inline constexpr int kCookieMaxAgeSeconds = 86400;

// HttpOnly, SameSite=Lax, Path=/, Max-Age and Expires a day on; Secure when
// the front speaks HTTPS. Throws std::invalid_argument for a token with a
// character a cookie value cannot carry (a control character, a blank,
// '"', ',', ';', '\\' or a non-ASCII byte): a line end would start a header
// of its own, a ';' an attribute.
std::string sign_in_cookie(const std::string& token, bool secure,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Empty value, expired in 1970, same attributes, no Max-Age.
std::string clearing_cookie(bool secure);
// The cookie's value in a Cookie header, empty when absent.
std::string cookie_token(const std::string& cookieHeader);

}  // namespace quillon
