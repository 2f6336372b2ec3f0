#include "core/TextFields.h"

#include <algorithm>

namespace quillon {

std::vector<std::string_view> split_field_views(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  for_each_field(text, sep, [&out](std::string_view field) { out.push_back(field); });
  return out;
}

std::vector<std::string> split_fields(const std::string& text, char sep) {
  const auto fields = split_field_views(text, sep);
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace quillon
