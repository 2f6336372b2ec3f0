#pragma once
// Small Unicode helpers for the host services: the two character classes
// they need (white space, decimal digits) over core's strict decoding.
#include <optional>
#include <string>
#include <string_view>

#include "core/Utf8.h"

namespace quillon::unicode {

// The 29 code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c);
// General category Nd (decimal digit) of any script.
bool is_unicode_decimal_digit(char32_t c);

// Leading and trailing white space removed. Text that is not valid UTF-8 is
// trimmed of ASCII white space only.
std::string strip_unicode_space(std::string_view text);

}  // namespace quillon::unicode
