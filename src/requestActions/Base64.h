#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) for setup files in replies.
#include <string>
#include <string_view>

namespace quillon {

// One line, no line breaks.
std::string base64_encode(std::string_view bytes);
// Characters outside the alphabet (line breaks, blanks) are skipped; text
// that is not ASCII or whose padding is wrong throws std::invalid_argument.
std::string base64_decode(std::string_view text);

}  // namespace quillon
