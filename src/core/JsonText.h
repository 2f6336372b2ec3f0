#pragma once
// The system's JSON text forms: the one-line reply form and the indented file form.
#include <nlohmann/json.hpp>
#include <string>

namespace quillon {

using Json = nlohmann::ordered_json;

// One line, ", " and ": " separators, non-ASCII as \uXXXX, shortest
// round-trip numbers that keep a decimal point or exponent, NaN/Infinity.
std::string to_reply_text(const Json& value);

// Indented by 4, non-ASCII as \uXXXX, no final line break.
std::string to_file_text(const Json& value);

}  // namespace quillon
