#include "core/TextFields.h"

#include <algorithm>

namespace quillon {

std::vector<std::string_view> split_field_views(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> split_fields(const std::string& text, char sep) {
  const auto fields = split_field_views(text, sep);
  return std::vector<std::string>(fields.begin(), fields.end());
}

}  // namespace quillon
