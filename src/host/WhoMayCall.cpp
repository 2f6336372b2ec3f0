/*
 * Turns a browser's headers into a caller class in two steps: the page's site is judged from its
 * headers, then that verdict decides whether the address is looked at. Only a verdict other than
 * otherSite reaches classify_client. Nothing is kept between calls.
 */
#include "host/WhoMayCall.h"

#include <cctype>

#include "core/Logger.h"
#include "host/ClientClassifier.h"

namespace quillon {

CallerSite judge_site(const BrowserHeaders& headers, const OwnWebOrigins& own) {
  std::string fetchSite = headers.fetchSite;
  for (auto& c : fetchSite) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // This comes before the Origin test, so a cross-site call without an Origin is still otherSite,
  // not noOrigin.
  if (fetchSite == "cross-site") return CallerSite::otherSite;
  if (!headers.origin) return CallerSite::noOrigin;
  const std::string& origin = *headers.origin;
  std::string_view authority;
  int defaultPort = 0;
  if (origin.starts_with("http://")) {
    authority = std::string_view(origin).substr(7);
    defaultPort = 80;
  } else if (origin.starts_with("https://")) {
    authority = std::string_view(origin).substr(8);
    defaultPort = 443;
  } else {
    return CallerSite::otherSite;  // "null", another scheme, or junk
  }
  auto split = split_authority(authority, defaultPort);
  if (!split || !own.names.names_unit(split->first)) return CallerSite::otherSite;
  for (int port : own.ports) {
    if (port > 0 && port == split->second) return CallerSite::ownSite;
  }
  return CallerSite::otherSite;
}

std::string who_may_call(const std::optional<std::string>& ip, bool signedIn,
                         std::optional<bool> disabledExternalLogin, CallerSite site,
                         const std::function<std::string()>& localAddress) {
  if (site == CallerSite::otherSite) return signedIn ? "local" : "remote";
  return classify_client(ip, signedIn, disabledExternalLogin, localAddress);
}

std::string who_may_call(const std::optional<std::string>& ip, bool signedIn,
                         std::optional<bool> disabledExternalLogin, CallerSite site) {
  if (site == CallerSite::otherSite) return signedIn ? "local" : "remote";
  return classify_client(ip, signedIn, disabledExternalLogin);
}

bool exempt_by_address(const std::string& ip, CallerSite site) {
  // With signedIn and the switch both false, the answer rests on address and site; otherSite gives
  // "remote", hence no exemption.
  return who_may_call(ip, false, false, site) != "remote";
}

std::string other_site_warning(const std::string& door, const BrowserHeaders& headers, const std::string& ip) {
  // Escaping comes before capping, so the limit counts escaped characters.
  std::string what = headers.origin ? "Origin " + capped_log_text(escaped_text(*headers.origin), 200)
                                    : "Sec-Fetch-Site " + capped_log_text(escaped_text(headers.fetchSite), 200);
  return door + ": a page of another site (" + what + ") calls from " + capped_log_text(escaped_text(ip), 64) +
         "; judged as a remote caller";
}

}  // namespace quillon
