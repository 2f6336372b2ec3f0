#pragma once
// How close a caller is to the host: "local", "hotspot" or "remote".
// The one place this is decided, so the request access rule and the web
// pages always agree.
#include <functional>
#include <optional>
#include <string>

namespace quillon {

// Addresses that count as the host itself ("192.168.5.1" is the unit's own
// hotspot address).
// Once named _LOOPBACK_IPS.
inline constexpr const char* kLoopbackIps[] = {"127.0.0.1", "127.0.1.1", "192.168.5.1"};
inline constexpr const char* kHotspotPrefix = "192.168.5.";

// `ip`: the peer address of the caller's own connection, empty or nullopt
// when the transport gives none. `disabled_external_login`: the setting
// disabledExternalLogin, nullopt counts as off. The host's own address is
// looked up at most once a second.
std::string classify_client(const std::optional<std::string>& ip, bool session_authenticated,
                            std::optional<bool> disabled_external_login);

// Same, with the host's own address taken from `local_address` (called only
// when needed, never cached).
std::string classify_client(const std::optional<std::string>& ip, bool session_authenticated,
                            std::optional<bool> disabled_external_login,
                            const std::function<std::string()>& local_address);

}  // namespace quillon
