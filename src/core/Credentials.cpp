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

// Credentials leave an object in one pass: erasing them one by one would
// move the later members each time.
void erase_in_place(Json& value) {
  if (value.is_object()) {
    using Members = Json::object_t::Container;
    Members& members = value.get_ref<Json::object_t&>();
    bool any = false;
    for (auto& [key, member] : members) {
      if (is_credential_key(key)) {
        any = true;
      } else {
        erase_in_place(member);
      }
    }
    if (!any) return;
    Members kept;
    for (auto& [key, member] : members) {
      if (!is_credential_key(key)) kept.emplace_back(key, std::move(member));
    }
    members.swap(kept);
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

Json without_credentials(Json&& value) {
  if (json_depth(value) > kJsonWalkDepthLimit) throw std::length_error("JSON value nested too deep to clean");
  Json cleaned = std::move(value);
  erase_in_place(cleaned);
  return cleaned;
}

}  // namespace quillon
