#pragma once
// Trimming white space off the ends of a text.
#include <string>
#include <string_view>

namespace quillon {

// ASCII white space, as std::isspace knows it in the C locale.
inline constexpr std::string_view kAsciiBlanks = " \t\n\v\f\r";

// `text` without the leading and trailing `blanks`.
std::string trim(std::string_view text, std::string_view blanks = kAsciiBlanks);

}  // namespace quillon
