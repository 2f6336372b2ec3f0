#pragma once
// How many connections each client door takes in, and how long one may take
// to finish its request or sign-in: every door's admission settings, in one
// place, so the three doors follow one policy.
#include <chrono>
#include <cstddef>
#include <string>

namespace quillon {

struct AdmissionLimits {
  // Connections open at once: finished ones and those still unfinished.
  std::size_t maxConnections = 0;
  // Of `maxConnections`, room that only callers with the reserved share
  // (loopback, the hotspot's clients) may take: remote peers never fill it.
  std::size_t reservedForLocal = 0;
  // Connections of one remote address; local callers have no such bound.
  std::size_t maxPerRemoteAddress = 0;
  // A connection that has not finished its request (HTTP) or its sign-in
  // (WebSocket) by then is closed.
  std::chrono::milliseconds unfinishedDeadline{5000};
  // A close to make room weighs against its address for a while: the weight
  // halves every this long, so a peer that comes back at once after each
  // close keeps a heavy one and a caller closed once soon has none.
  std::chrono::seconds closedHalfLife{30};
};

inline constexpr std::chrono::milliseconds kUnfinishedDeadline{5000};

// The HTTP API: the web front forwards every browser's call from loopback.
inline constexpr AdmissionLimits kHttpApiAdmission{256, 64, 32, kUnfinishedDeadline};
// The WebSocket server: signing in and signed in.
inline constexpr AdmissionLimits kWebSocketAdmission{20, 4, 4, kUnfinishedDeadline};
// The web front (pages and the API forward).
inline constexpr AdmissionLimits kWebFrontAdmission{64, 16, 16, kUnfinishedDeadline};

// The memory a door holds for requests being read, parsed and answered and
// for replies waiting to be written, in sum over all its connections, and
// how long a request waits for room before it is refused (503).
struct DoorMemory {
  std::size_t budgetBytes = 0;
  std::chrono::milliseconds roomWait{2000};
};

// A small share of the unit's memory each: a crowd that sends large requests
// and never reads the replies holds no more than this at its door. The API's
// and the front's hold one request at the body bound of any shape the
// parser takes, echoed (some 100 MiB for 4 MiB of short texts).
inline constexpr DoorMemory kHttpApiMemory{160u << 20, std::chrono::milliseconds(2000)};
inline constexpr DoorMemory kWebFrontMemory{160u << 20, std::chrono::milliseconds(2000)};
inline constexpr DoorMemory kWebSocketMemory{32u << 20, std::chrono::milliseconds(0)};

// The key a caller's address is counted under for the per-address bound and
// the ranking: an IPv4 address (an IPv4-mapped IPv6 one as IPv4) as it is,
// an IPv6 address as its /64 (the addresses one host takes for privacy lie
// in one /64), anything else as it is.
std::string caller_group(const std::string& address);

// Whether a caller at `address` (the peer of its own connection) has the
// reserved share: the host's own addresses and the hotspot's clients, by
// the client classifier's exact list.
bool has_reserved_share(const std::string& address);

}  // namespace quillon
