#pragma once
// Small UTF-8 helpers for the host services: strict decoding and the two
// character classes they need (white space, decimal digits).
#include <optional>
#include <string>
#include <string_view>

namespace quillon::unicode {

// Code points of valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF); nothing for any invalid byte sequence.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
bool is_valid_utf8(std::string_view bytes);

// The 29 code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);
// General category Nd (decimal digit) of any script.
bool is_unicode_decimal_digit(char32_t c);

// Leading and trailing white space removed. Text that is not valid UTF-8 is
// trimmed of ASCII white space only.
std::string strip_unicode_space(std::string_view text);

}  // namespace quillon::unicode
