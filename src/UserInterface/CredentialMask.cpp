#include "UserInterface/CredentialMask.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillon {

bool is_credential_key(std::string_view key) {
  if (key == "token" || key == "keyFile") return true;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("password") != std::string::npos;
}

namespace {

void mask_in_place(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_credential_key(key)) {
        member = kCredentialMask;
      } else {
        mask_in_place(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_in_place(item);
  }
}

}  // namespace

Json mask_credentials(const Json& value) {
  // Copying and masking recurse: their depth is bounded first.
  if (json_depth(value) > kJsonWalkDepthLimit) throw std::length_error("JSON value nested too deep to mask");
  Json copy = value;
  mask_in_place(copy);
  return copy;
}

std::string masked_text(const Json& value) {
  try {
    return to_reply_text(mask_credentials(value));
  } catch (const std::exception& e) {
    return std::string("<unprintable: ") + e.what() + ">";
  }
}

}  // namespace quillon
