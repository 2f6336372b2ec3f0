#pragma once
// The host's own IPv4 address on the route toward the Internet.
#include <string>

namespace quillon {

// A well-known public address; only used to let the kernel pick a route,
// nothing is ever sent to it.
inline constexpr const char* kLocalAddressProbe = "1.1.1.1";

// Dotted IPv4 text, "127.0.0.1" when it cannot be found. Never throws,
// never caches: each call opens and closes one UDP socket.
std::string get_local_address();

// Same toward another destination (numeric IPv4 text) and port.
std::string get_local_address(const std::string& probe_address, int port = 80);

}  // namespace quillon
