/*
 * Masks a copy of a JSON value by walking its objects and arrays and overwriting what stands under
 * a credential key, then turns the copy into text for a log.
 */
#include "UserInterface/CredentialMask.h"

#include <stdexcept>

namespace quillon {

namespace {

void mask_in_place(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_credential_key(key)) {
        // The whole member is replaced whatever its type, so an object or array under such a key
        // is not walked.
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
  // Logging goes on when masking fails: a value nested too deep gives the error's text in place of
  // its content.
  try {
    return to_reply_text(mask_credentials(value));
  } catch (const std::exception& e) {
    return std::string("<unprintable: ") + e.what() + ">";
  }
}

}  // namespace quillon
