#include "host/ClientClassifier.h"

#include "host/LocalAddress.h"
#include "host/RecentLocalAddress.h"

namespace quillon {

std::string classify_client(const std::optional<std::string>& ip, bool session_authenticated,
                            std::optional<bool> disabled_external_login) {
  // A changed address counts within a second.
  static RecentLocalAddress ownAddress([] { return get_local_address(); }, host_clock(), 1.0);
  return classify_client(ip, session_authenticated, disabled_external_login, [] { return ownAddress.get(); });
}

std::string classify_client(const std::optional<std::string>& ip, bool session_authenticated,
                            std::optional<bool> disabled_external_login,
                            const std::function<std::string()>& local_address) {
  if (session_authenticated) return "local";
  // A missing address is never local; only the login setting can let it in.
  if (ip && !ip->empty()) {
    for (const char* loopback : kLoopbackIps) {
      if (*ip == loopback) return "local";
    }
    if (local_address && *ip == local_address()) return "local";
    if (ip->rfind(kHotspotPrefix, 0) == 0) return "hotspot";
  }
  if (disabled_external_login.value_or(false)) return "hotspot";
  return "remote";
}

}  // namespace quillon
