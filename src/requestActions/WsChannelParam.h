#pragma once
// The "channel" parameter shared by the channel actions.
#include <optional>
#include <string>

#include "UserInterface/Request.h"

namespace quillon {

inline constexpr const char* kChannelMissing = "The \"channel\" parameter is missing";

// The "channel" value, or nothing when it is absent or not truthy.
std::optional<Json> ws_channel_param(const Request& request);

// The channel name a value stands for: only a text can equal a name.
std::optional<std::string> ws_channel_name(const Json& value);

}  // namespace quillon
