#pragma once
// Credentials never reach a log line: every member "token" or "keyFile", and
// every member whose name contains "password" in any letter case, at any
// depth, shows the mask instead of its value.
#include <string>
#include <string_view>

#include "core/JsonText.h"

namespace quillon {

inline constexpr const char* kCredentialMask = "********";

bool is_credential_key(std::string_view key);

// A copy of `value` with every credential member masked.
Json mask_credentials(const Json& value);

// One line for a log: the masked value in the reply form.
std::string masked_text(const Json& value);

}  // namespace quillon
