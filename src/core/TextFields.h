#pragma once
// Splitting of comma-separated reply and setting texts.
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Every field between separators, empty ones included: "a,,b" -> {"a", "", "b"},
// "" -> {""}.
std::vector<std::string> split_fields(const std::string& text, char sep = ',');
// The same fields as views into `text`, which must outlive them.
std::vector<std::string_view> split_field_views(std::string_view text, char sep = ',');

// Calls visit(field) for the same fields in turn, with no list built.
template <class Visit>
void for_each_field(std::string_view text, char sep, Visit&& visit) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    visit(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace quillon
