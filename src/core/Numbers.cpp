#include "core/Numbers.h"

#include "core/ReplyText.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillon {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c, int base) {
  if (c >= '0' && c <= '9') return true;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Reads a run of digits (with single underscores between digits when
// allowed) from text[pos], appending the digits to `out`. Returns false on a
// misplaced underscore; `count` is the number of digits read.
bool read_digits(std::string_view text, std::size_t& pos, int base, bool underscores, std::string& out,
                 std::size_t& count) {
  count = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_digit(c, base)) {
      out += c;
      ++count;
      ++pos;
    } else if (c == '_' && underscores) {
      if (count == 0 || pos + 1 >= text.size() || !is_digit(text[pos + 1], base)) return false;
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::optional<double> parse_double(std::string_view text, NumberSyntax syntax) {
  if (syntax.allow_blanks) text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
  }
  std::string_view rest = text.substr(pos);
  if (syntax.allow_non_finite) {
    if (equals_ignoring_case(rest, "inf") || equals_ignoring_case(rest, "infinity")) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (equals_ignoring_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean = negative ? "-" : "";
  std::size_t int_digits = 0, frac_digits = 0, exp_digits = 0;
  if (!read_digits(text, pos, 10, syntax.allow_underscores, clean, int_digits)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    clean += '.';
    ++pos;
    if (!read_digits(text, pos, 10, syntax.allow_underscores, clean, frac_digits)) return std::nullopt;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    clean += 'e';
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) clean += text[pos++];
    if (!read_digits(text, pos, 10, syntax.allow_underscores, clean, exp_digits) || exp_digits == 0) {
      return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // The text is a checked decimal now; strtod_l gives the correctly rounded
  // value, infinity on overflow and zero on underflow, as the language does.
  return strtod_l(clean.c_str(), nullptr, c_locale());
}

std::optional<std::int64_t> parse_int(std::string_view text, int base, NumberSyntax syntax) {
  if (base != 10 && base != 16) throw std::invalid_argument("parse_int: base must be 10 or 16");
  if (syntax.allow_blanks) text = trim_blanks(text);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  if (base == 16 && pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
    pos += 2;
    // "0x_1f" is allowed: an underscore may follow the prefix.
    if (syntax.allow_underscores && pos < text.size() && text[pos] == '_') ++pos;
  }
  std::string digits;
  std::size_t count = 0;
  if (!read_digits(text, pos, base, syntax.allow_underscores, digits, count)) return std::nullopt;
  if (count == 0 || pos != text.size()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t max_positive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > max_positive + 1) return std::nullopt;
    if (magnitude == max_positive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max_positive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// 10^0 ... 10^22: the powers of ten a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;
// Decimals of at most 15 significant digits name distinct doubles, so such
// a decimal that reads back to a double is that double's shortest text.
constexpr double kUniqueDigitsBound = 1e15;

// Significant digits (no sign) with the decimal exponent of the first, in
// the reply form: fixed for exponents -4 to 15, else one digit, a point and
// a signed exponent of at least two digits.
void append_digits(std::string& out, const char* digits, int n, int exponent) {
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        out.append(digits, static_cast<std::size_t>(n));
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  char expText[8];
  out.append(expText, static_cast<std::size_t>(std::to_chars(expText, expText + sizeof expText, magnitude).ptr - expText));
}

// The real number m * 10^-places (m below kUniqueDigitsBound) in the reply form.
void append_decimal(std::string& out, bool negative, std::uint64_t m, int places) {
  while (places > 0 && m != 0 && m % 10 == 0) {
    m /= 10;
    --places;
  }
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  if (negative) out += '-';
  append_digits(out, digits, n, n - 1 - places);
}

// The shortest text of a finite value with few digits, found by trying
// 0, 1, 2 ... decimals: m / 10^p is rounded as reading "m e-p" is, so the
// first m that gives the value back is its shortest text. False when the
// value needs more than 15 digits (the general writer takes it then).
bool append_short_decimal(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    append_decimal(out, std::signbit(value), 0, 0);
    return true;
  }
  if (!(magnitude < kUniqueDigitsBound)) return false;
  for (int places = 0; places <= kMaxExactPower; ++places) {
    const double scaled = magnitude * kExactPowersOfTen[places];
    if (scaled >= kUniqueDigitsBound) return false;
    const auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kExactPowersOfTen[places] == magnitude) {
      append_decimal(out, std::signbit(value), m, places);
      return true;
    }
  }
  return false;
}

}  // namespace

void append_double_text(std::string& out, double value) {
  if (append_short_decimal(out, value)) return;
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // sci is "[-]d[.ddd]e(+|-)XX": split into sign, digits and exponent.
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  const bool negativeExponent = *p == '-';
  int exponent = 0;
  std::from_chars(p + 1, end, exponent);
  if (negativeExponent) exponent = -exponent;
  append_digits(out, digits, n, exponent);
}

std::string double_text(double value) {
  std::string out;
  append_double_text(out, value);
  return out;
}

namespace {

// Reads back a decimal text made by to_chars; strtod_l covers what from_chars
// refuses (results in the subnormal range on some library versions).
double read_back(const char* first, char* last) {
  double out = 0;
  auto [ptr, ec] = std::from_chars(first, last, out);
  if (ec == std::errc() && ptr == last) return out;
  *last = '\0';
  return strtod_l(first, nullptr, c_locale());
}

// To tens, hundreds, ...: `magnitude` >= 1 has at most 52 fraction digits,
// so its exact expansion is short; the digits are rounded by hand.
double round_to_tens(double magnitude, int decimals) {
  char buf[400];
  auto printed = std::to_chars(buf, buf + sizeof buf - 1, magnitude, std::chars_format::fixed, 52);
  if (printed.ec != std::errc()) return magnitude;
  std::string_view text(buf, static_cast<std::size_t>(printed.ptr - buf));
  std::size_t point = text.find('.');
  std::string_view int_part = text.substr(0, point);
  std::string_view frac_part = text.substr(point + 1);
  int keep = static_cast<int>(int_part.size()) + decimals;
  if (keep < 0) return 0.0;
  // The first dropped digit decides; an exact 5 goes to the even side.
  std::size_t kept_len = static_cast<std::size_t>(keep);
  bool up = false;
  if (kept_len < int_part.size()) {
    char first = int_part[kept_len];
    bool beyond = int_part.find_first_not_of('0', kept_len + 1) != std::string_view::npos ||
                  frac_part.find_first_not_of('0') != std::string_view::npos;
    bool kept_odd = kept_len > 0 && (int_part[kept_len - 1] - '0') % 2 == 1;
    up = first > '5' || (first == '5' && (beyond || kept_odd));
  }
  char digits[400];
  std::size_t n = 0;
  digits[n++] = '0';  // room for a carry out of the first digit
  for (std::size_t k = 0; k < kept_len; ++k) digits[n++] = int_part[k];
  if (up) {
    std::size_t k = n - 1;
    while (digits[k] == '9') digits[k--] = '0';
    ++digits[k];
  }
  int written = std::snprintf(digits + n, sizeof digits - n, "e%d", -decimals);
  return read_back(digits, digits + n + static_cast<std::size_t>(written));
}

}  // namespace

double round_half_even(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // Beyond these every double is already exact, or every double rounds to 0.
  if (decimals > 323) return value;
  if (decimals < -308) return std::copysign(0.0, value);
  double magnitude = std::fabs(value);
  double rounded = 0.0;
  if (decimals >= 0) {
    // to_chars rounds the exact stored value, an exact half to even.
    char buf[700];
    auto printed = std::to_chars(buf, buf + sizeof buf - 1, magnitude, std::chars_format::fixed, decimals);
    if (printed.ec != std::errc()) return value;
    rounded = read_back(buf, printed.ptr);
  } else if (magnitude >= 1.0) {
    rounded = round_to_tens(magnitude, decimals);
  }
  if (std::isinf(rounded)) throw std::overflow_error("rounded value too large");
  return std::copysign(rounded, value);
}

namespace {

constexpr double kWholeAsIntegerBound = 9.2e18;

// The decimals round_sig keeps of a fraction `frac` (0 < frac < 1).
int sig_decimals(double frac, int sig) { return sig - static_cast<int>(std::floor(std::log10(frac))) - 1; }

// round_half_even(x, decimals) written as append_double_text writes it, for
// a rounded value of at most 15 digits and 0..22 decimals; false otherwise.
// The product |x| * 10^decimals and its exact error (fma) place the value
// against the half exactly, as the exact expansion does.
bool append_rounded_decimal(std::string& out, double x, int decimals) {
  if (decimals < 0 || decimals > kMaxExactPower) return false;
  const double magnitude = std::fabs(x);
  const double power = kExactPowersOfTen[decimals];
  const double product = magnitude * power;
  if (!(product >= 1.0 && product < kUniqueDigitsBound)) return false;
  const double error = std::fma(magnitude, power, -product);
  const double below = std::floor(product);
  // Both exact: the product is a multiple of 2^-52 at least 1 and below 2^52.
  const double overHalf = (product - below) - 0.5;
  auto m = static_cast<std::uint64_t>(below);
  if (overHalf > -error || (overHalf == -error && m % 2 == 1)) ++m;
  if (m == 0) return false;
  append_decimal(out, std::signbit(x), m, decimals);
  return true;
}

}  // namespace

Json round_sig(double x, int sig) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a value that is not a finite number");
  double whole = std::trunc(x);
  if (x == whole) {
    if (std::fabs(whole) < kWholeAsIntegerBound) return Json(static_cast<std::int64_t>(whole));
    return Json(whole);
  }
  return Json(round_half_even(x, sig_decimals(std::fabs(x - whole), sig)));
}

void append_round_sig_text(std::string& out, double x, int sig) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a value that is not a finite number");
  const double whole = std::trunc(x);
  if (x == whole) {
    if (std::fabs(whole) < kWholeAsIntegerBound) {
      char text[24];
      out.append(text, static_cast<std::size_t>(
                           std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(whole)).ptr - text));
    } else {
      append_double_text(out, whole);
    }
    return;
  }
  const int decimals = sig_decimals(std::fabs(x - whole), sig);
  if (append_rounded_decimal(out, x, decimals)) return;
  append_double_text(out, round_half_even(x, decimals));
}

Json round_sig(const Json& x, int sig) {
  if (x.is_boolean()) return Json(x.get<bool>() ? 1 : 0);
  if (x.is_number_integer() || x.is_number_unsigned()) return x;
  if (x.is_number_float()) return round_sig(x.get<double>(), sig);
  throw std::domain_error("cannot round a value that is not a finite number");
}

}  // namespace quillon
