#pragma once
// Number parsing and rounding shared by every layer. Parsing never depends on
// the locale and never accepts hexadecimal or trailing junk unless asked to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/JsonText.h"

namespace quillon {

struct NumberSyntax {
  // Blanks (space, tab, line ends) around the number.
  bool allow_blanks = true;
  // Single underscores between digits ("1_000").
  bool allow_underscores = true;
  // "nan", "inf", "infinity" in any letter case, with an optional sign.
  bool allow_non_finite = true;
};

// Decimal real number: optional sign, digits with an optional point,
// optional exponent. No hex, no locale, no decimal comma, nothing after it.
std::optional<double> parse_double(std::string_view text, NumberSyntax syntax = {});

// Whole number in base 10 or 16 (base 16 accepts an optional 0x/0X prefix).
// Empty when the text is no number or does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text, int base = 10, NumberSyntax syntax = {});

// The shortest text that reads back to the same double, always with a point
// or an exponent: 20.0, 0.1, 1e-05, 1e+16, -0.0, nan/inf as NaN, Infinity, -Infinity.
std::string double_text(double value);

// `value` rounded to `decimals` places (negative: to tens, hundreds, ...),
// to the nearest decimal of the exact stored value, an exact half to even.
// Non-finite values come back unchanged.
double round_half_even(double value, int decimals = 0);

// A whole `x` comes back as an integer; otherwise the fraction keeps `sig`
// significant digits (the integer part is never cut) and the result is a real.
// Throws std::domain_error for NaN and infinities, and for a Json value that
// is not a number.
Json round_sig(double x, int sig = 2);
Json round_sig(const Json& x, int sig = 2);
// Appends the reply text of round_sig(x, sig) with no JSON value made.
void append_round_sig_text(std::string& out, double x, int sig = 2);

// The longest number text the writers below make, with room to spare.
inline constexpr std::size_t kMaxNumberText = 32;
// The reply text of a double (as append_double_text) and of round_sig(x,
// sig), written at `p` (kMaxNumberText bytes of room); return the end.
char* write_double_text(char* p, double value);
char* write_round_sig_text(char* p, double x, int sig = 2);

// `hundredths` / 100 as a stream shows that double (six significant digits)
// with ".0" after a whole number: -12.34, 100.0, 0.01, written at `p`
// (kMaxHundredthsText bytes of room); returns the end. A 16-bit count has
// at most five digits, so its decimal text is exact without the double.
constexpr std::size_t kMaxHundredthsText = 8;  // "-327.68"
char* write_hundredths(char* p, std::int16_t hundredths);

}  // namespace quillon
