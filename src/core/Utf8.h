#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The one decoder every check of outside text goes through.
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

bool is_valid_utf8(std::string_view bytes);
// Code points of valid UTF-8; nothing for any invalid byte sequence.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

}  // namespace quillon
