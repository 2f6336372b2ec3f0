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

}  // namespace quillon
