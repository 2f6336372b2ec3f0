/*
 * Builds the header values that set and clear the sign-in cookie, and reads the token back from a
 * request through TamsaSocket's parser. Both forms share one attribute helper, so the clearing
 * cookie has the same path as the one it replaces.
 */
#include "web/SignInCookie.h"

#include <ctime>
#include <stdexcept>

#include "UserInterface/TamsaSocket.h"

namespace quillon {

namespace {

std::string http_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string attributes(bool secure) {
  return std::string("; HttpOnly; Path=/; SameSite=Lax") + (secure ? "; Secure" : "");
}

// The bytes a cookie value may hold unquoted.
bool is_cookie_octet(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x21 && u <= 0x7e && c != '"' && c != ',' && c != ';' && c != '\\';
}

}  // namespace

std::string sign_in_cookie(const std::string& token, bool secure, std::chrono::system_clock::time_point now) {
  for (char c : token) {
    if (!is_cookie_octet(c)) throw std::invalid_argument("the sign-in token holds a character a cookie cannot carry");
  }
  // Expires and Max-Age come from the same constant: set at noon GMT, the cookie ends at noon GMT
  // a day later, and Max-Age says 86400.
  return "token=" + token + "; Expires=" + http_date(now + std::chrono::seconds(kCookieMaxAgeSeconds)) +
         "; Max-Age=" + std::to_string(kCookieMaxAgeSeconds) + attributes(secure);
}

std::string clearing_cookie(bool secure) {
  return "token=; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + attributes(secure);
}

std::string cookie_token(const std::string& cookieHeader) { return TamsaSocket::_extract_cookie(cookieHeader, "token"); }

}  // namespace quillon
