#pragma once
// The system's JSON text forms: the one-line reply form and the indented file
// form, plus the value equality and truth that settings comparisons use.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

using Json = nlohmann::ordered_json;

// Nesting allowed in JSON that comes from outside (clients, files).
inline constexpr std::size_t kJsonDepthLimit = 64;
// Nesting the writers and walkers accept; values deeper than this are
// refused with std::length_error instead of exhausting the stack.
inline constexpr std::size_t kJsonWalkDepthLimit = 512;

// Any failure to read a JSON text: a syntax error, a number beyond the range
// of a double, nesting past the limit. The message names the byte position
// (when known) and the kind only, never the input (it may hold a password).
class JsonReadError : public std::runtime_error {
 public:
  JsonReadError(std::size_t position, std::string kind, bool pastBound = false);
  std::size_t position;
  std::string kind;
  // The text passed a bound (nesting, objects and lists); else it is not JSON.
  bool pastBound;
};

// Objects and lists allowed in one JSON text that comes from outside: far
// more than any request or saved file holds, few enough that building them
// costs no more than a few times reading the same bytes as one list of texts.
inline constexpr std::size_t kJsonContainerLimit = 65536;
inline constexpr std::size_t kNoJsonContainerLimit = static_cast<std::size_t>(-1);

// Parses outside JSON text in time linear in its length whatever its shape:
// the nesting and the number of objects and lists are checked before
// anything is built. A repeated key keeps its first place and its last value.
Json parse_json_text(std::string_view text, std::size_t maxDepth = kJsonDepthLimit,
                     std::size_t maxContainers = kJsonContainerLimit);

// The deepest nesting of `value` (a scalar is 0), found without recursion.
std::size_t json_depth(const Json& value);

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
