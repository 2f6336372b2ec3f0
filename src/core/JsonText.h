#pragma once
// The system's JSON text forms: the one-line reply form and the indented file
// form, plus the value equality and truth that settings comparisons use.
#include <nlohmann/json.hpp>
#include <string>

namespace quillon {

using Json = nlohmann::ordered_json;

// One line, ", " and ": " separators, every non-ASCII character as \uXXXX
// (surrogate pairs above U+FFFF), "/" unescaped, integers as integers, other
// numbers in the shortest round-trip form with a point or exponent (20.0,
// 1e-05), NaN, Infinity, -Infinity.
std::string to_reply_text(const Json& value);

// Indented by 4, one entry per line, "," after each entry but the last,
// {} and [] for empty containers, ASCII only, no final line break.
std::string to_file_text(const Json& value);

// A text as a JSON string literal in the ASCII form above, quotes included.
std::string json_string_text(const std::string& text);

// Value equality: numbers by value (8000 equals 8000.0, true equals 1),
// maps regardless of entry order, lists element by element.
bool json_equal(const Json& a, const Json& b);

// Truth of a setting: null, false, 0, 0.0, "", [] and {} are false.
bool json_truthy(const Json& value);

}  // namespace quillon
