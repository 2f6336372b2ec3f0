#pragma once
// The requests of a channel or topic are judged once, when a client sets
// the channel up, with that client's rights (caller class and sign-in);
// their periodic runs then need no caller.
#include <optional>
#include <string>

#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TokenManager.h"

namespace quillon {

// One request as the transports judge it: an unknown or nameless command
// passes (the dispatcher answers it); a "token" member counts as sign-in.
AccessVerdict judge_channel_request(InterpretInterface& manager, TokenManager& tokens, const Json& command,
                                    const std::optional<std::string>& clientIp, bool hasValidToken,
                                    CallerSite site = CallerSite::noOrigin);

// Every request of cfg["Requests"]: the first refusal text, or nothing when
// all may run (a malformed configuration is left to the broker to refuse).
// A list of which no request is known is refused (unknown_channel_requests);
// one with some known requests runs, and the unknown ones' repeated
// failures are counted in the log rather than written each time.
std::optional<std::string> judge_channel_requests(InterpretInterface& manager, TokenManager& tokens, const Json& cfg,
                                                  const std::optional<std::string>& clientIp, bool hasValidToken,
                                    CallerSite site = CallerSite::noOrigin);

// The refusal of a list of channel requests that name commands, none of
// them known, with the first names; nothing when one is known or none is
// named (the transport refuses or skips entries without a name).
std::optional<std::string> unknown_channel_requests(InterpretInterface& manager, const Json& requests);

}  // namespace quillon
