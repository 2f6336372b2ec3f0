#include "core/Credentials.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>

namespace quillon {

bool is_credential_key(std::string_view key) {
  if (key == "token" || key == "keyFile") return true;
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "token" || lower.find("password") != std::string::npos;
}

namespace {

void erase_in_place(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (is_credential_key(it.key())) {
        it = value.erase(it);
      } else {
        erase_in_place(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) erase_in_place(item);
  }
}

}  // namespace

Json without_credentials(const Json& value) {
  if (json_depth(value) > kJsonWalkDepthLimit) throw std::length_error("JSON value nested too deep to clean");
  Json copy = value;
  erase_in_place(copy);
  return copy;
}

}  // namespace quillon
