#include "core/ConfigBounds.h"

#include <vector>

namespace quillon {

namespace {

std::string kib(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

// Whether some text (a value or a key) in `value` is longer than `limit`.
bool has_long_text(const Json& value, std::size_t limit) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_string() && node->get_ref<const std::string&>().size() > limit) return true;
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        if (it.key().size() > limit) return true;
        pending.push_back(&it.value());
      }
    } else if (node->is_array()) {
      for (const auto& item : *node) pending.push_back(&item);
    }
  }
  return false;
}

// The section's name for a message: only the known ones, since the others
// are the caller's own text.
std::string section_name(const std::string& key) {
  return key == "app" || key == "ui" ? "\"" + key + "\"" : "the configuration";
}

}  // namespace

std::optional<std::string> config_bound_problem(const Json& candidate, const ConfigBounds& bounds) {
  if (candidate.is_object()) {
    for (auto it = candidate.begin(); it != candidate.end(); ++it) {
      const std::string where = section_name(it.key());
      // The section's own map is not a level below it.
      if (json_depth(it.value()) > bounds.maxLevels + 1) {
        return "Settings in " + where + " are nested deeper than " + std::to_string(bounds.maxLevels) + " levels";
      }
      if (it.key().size() > bounds.maxTextBytes || has_long_text(it.value(), bounds.maxTextBytes)) {
        return "A text in " + where + " is longer than " + kib(bounds.maxTextBytes);
      }
    }
  }
  const std::size_t size = to_file_text(candidate).size();
  if (size > bounds.maxFileBytes) {
    return "The configuration would take " + std::to_string(size) + " bytes, more than " + kib(bounds.maxFileBytes);
  }
  return std::nullopt;
}

}  // namespace quillon
