#pragma once
// Splitting of comma-separated reply and setting texts.
#include <string>
#include <vector>

namespace quillon {

// Every field between separators, empty ones included: "a,,b" -> {"a", "", "b"},
// "" -> {""}.
std::vector<std::string> split_fields(const std::string& text, char sep = ',');

}  // namespace quillon
