#pragma once
// The host's public address as an outside service sees it: one bounded
// HTTPS GET whose body is the address.
#include <chrono>
#include <optional>
#include <string>

namespace quillon {

// None on any failure (no connection, the time limit, a body that is not
// UTF-8 or longer than an address can be). The peer is verified.
std::optional<std::string> lookup_public_address(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace quillon
