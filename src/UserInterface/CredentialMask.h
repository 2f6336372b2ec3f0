#pragma once
// Credentials never reach a log line: every credential member (see
// is_credential_key), at any depth, shows the mask instead of its value.
#include <string>
#include <string_view>

#include "core/Credentials.h"
#include "core/JsonText.h"

namespace quillon {

inline constexpr const char* kCredentialMask = "********";

// A copy of `value` with every credential member masked.
Json mask_credentials(const Json& value);

// One line for a log: the masked value in the reply form.
std::string masked_text(const Json& value);

}  // namespace quillon
