#pragma once
// Who may call: the one rule every door (the HTTP API, the WebSocket server,
// the web front) applies to browsers. A browser names the page that makes a
// call in "Origin" (and "Sec-Fetch-Site"), which no page can forge; a call
// from a page of another site is judged as a remote caller whatever its
// address, so no site the operator visits can use the loopback or hotspot
// exemptions. Callers without an Origin (scripts, peers, the web front's own
// forward) are judged by address as before.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/UnitNames.h"

namespace quillon {

enum class CallerSite {
  noOrigin,   // not a browser page (or a page view with no Origin)
  ownSite,    // a page of the unit itself
  otherSite,  // a page of any other site, "null" included
};

// The unit's own web origins: a host that names the unit on one of these
// ports (the web front's actual port, the API and WebSocket ports).
struct OwnWebOrigins {
  std::vector<int> ports;
  UnitNames names;
};

// The browser's headers of one call. `origin` nothing: no Origin header.
struct BrowserHeaders {
  std::optional<std::string> origin;
  std::string fetchSite;  // "Sec-Fetch-Site", empty when absent
};

CallerSite judge_site(const BrowserHeaders& headers, const OwnWebOrigins& own);

// The caller's class ("local", "hotspot" or "remote") as classify_client
// gives it, except that a page of another site is "remote" unless signed in:
// neither its address nor the external-login switch lets it in.
std::string who_may_call(const std::optional<std::string>& ip, bool signedIn,
                         std::optional<bool> disabledExternalLogin, CallerSite site);
std::string who_may_call(const std::optional<std::string>& ip, bool signedIn,
                         std::optional<bool> disabledExternalLogin, CallerSite site,
                         const std::function<std::string()>& localAddress);

// Whether a caller gets in without signing in by its address alone (the
// host itself, the hotspot), the exact list of the classification.
bool exempt_by_address(const std::string& ip, CallerSite site);

// The warning line for a call from another site (Origin escaped and capped).
std::string other_site_warning(const std::string& door, const BrowserHeaders& headers, const std::string& ip);

}  // namespace quillon
