#pragma once
// How strongly an action needs a login token when its command does not
// come over a WebSocket.
namespace quillon {

enum class EtokenRequireLevel {
  requireOnWifi = 1,         // "local" and "hotspot" callers pass without one
  requireOnAccessPoint = 2,  // only "local" callers pass without one
  NeverRequire = 3,          // every caller passes
};

const char* to_text(EtokenRequireLevel level);

}  // namespace quillon
