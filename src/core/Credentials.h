#pragma once
// Which members of a JSON value are credentials: "token", "keyFile", and
// every member whose name contains "password" in any letter case. One rule
// for the log masking, the reply's "Echo" and the channel and topic files.
#include <string_view>

#include "core/JsonText.h"

namespace quillon {

bool is_credential_key(std::string_view key);

// A copy of `value` without its credential members, at any depth. Throws
// std::length_error past the walk depth.
Json without_credentials(const Json& value);
// The same, cleaning `value` itself instead of a copy.
Json without_credentials(Json&& value);

}  // namespace quillon
