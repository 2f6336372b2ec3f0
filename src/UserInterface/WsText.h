#pragma once
// Reading WebSocket messages as JSON text.
#include <string>

namespace quillon {

// Empty, or nothing but white space.
bool is_blank(const std::string& data);

// A binary message as UTF-8 JSON text: UTF-8, UTF-16 or UTF-32 (either byte
// order), told by a byte-order mark or the pattern of zero bytes at the
// start. Throws std::invalid_argument for broken code units.
std::string json_bytes_to_utf8(const std::string& bytes);

}  // namespace quillon
