#include "core/Numbers.h"

#include "core/ReplyText.h"

#include <locale.h>

#include <array>
#include <charconv>
#include <cstring>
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
// allowed) from text[pos], appending the digits to `out` when given. Returns
// false on a misplaced underscore; `count` is the number of digits read.
bool read_digits(std::string_view text, std::size_t& pos, int base, bool underscores, std::string* out,
                 std::size_t& count) {
  count = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_digit(c, base)) {
      if (out) *out += c;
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
  // Without underscores the checked text is the number itself: no copy.
  const bool underscores = syntax.allow_underscores && rest.find('_') != std::string_view::npos;
  std::string clean;
  std::string* out = nullptr;
  if (underscores) {
    clean = negative ? "-" : "";
    out = &clean;
  }
  auto put = [&](char c) {
    if (out) *out += c;
  };
  std::size_t int_digits = 0, frac_digits = 0, exp_digits = 0;
  if (!read_digits(text, pos, 10, underscores, out, int_digits)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    put('.');
    ++pos;
    if (!read_digits(text, pos, 10, underscores, out, frac_digits)) return std::nullopt;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    put('e');
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) put(text[pos++]);
    if (!read_digits(text, pos, 10, underscores, out, exp_digits) || exp_digits == 0) {
      return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;
  // The text is a checked decimal now. from_chars gives the correctly
  // rounded value; out of its range, strtod_l gives infinity on overflow and
  // zero on underflow, as the language does.
  const std::string_view number = underscores ? std::string_view(clean) : text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc() && end == number.data() + number.size()) return value;
  return strtod_l(std::string(number).c_str(), nullptr, c_locale());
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
  if (!read_digits(text, pos, base, syntax.allow_underscores, &digits, count)) return std::nullopt;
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
// a signed exponent of at least two digits. Written at `p`; returns the end.
char* write_digits(char* p, const char* digits, int n, int exponent) {
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      if (n <= exponent + 1) {
        std::memcpy(p, digits, static_cast<std::size_t>(n));
        p += n;
        std::memset(p, '0', static_cast<std::size_t>(exponent + 1 - n));
        p += exponent + 1 - n;
        *p++ = '.';
        *p++ = '0';
      } else {
        std::memcpy(p, digits, static_cast<std::size_t>(exponent + 1));
        p += exponent + 1;
        *p++ = '.';
        std::memcpy(p, digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
        p += n - exponent - 1;
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      std::memset(p, '0', static_cast<std::size_t>(-exponent - 1));
      p += -exponent - 1;
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
    }
    return p;
  }
  *p++ = digits[0];
  if (n > 1) {
    *p++ = '.';
    std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
    p += n - 1;
  }
  *p++ = 'e';
  *p++ = exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) *p++ = '0';
  return std::to_chars(p, p + 8, magnitude).ptr;
}

// The real number m * 10^-places (m below kUniqueDigitsBound) in the reply form.
char* write_decimal(char* p, bool negative, std::uint64_t m, int places) {
  while (places > 0 && m != 0 && m % 10 == 0) {
    m /= 10;
    --places;
  }
  char digits[24];
  const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
  if (negative) *p++ = '-';
  return write_digits(p, digits, n, n - 1 - places);
}

// The shortest text of a finite value with few digits, found by trying
// 0, 1, 2 ... decimals: m / 10^p is rounded as reading "m e-p" is, so the
// first m that gives the value back is its shortest text. Null when the
// value needs more than 15 digits (the general writer takes it then).
char* write_short_decimal(char* p, double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return write_decimal(p, std::signbit(value), 0, 0);
  if (!(magnitude < kUniqueDigitsBound)) return nullptr;
  for (int places = 0; places <= kMaxExactPower; ++places) {
    const double scaled = magnitude * kExactPowersOfTen[places];
    if (scaled >= kUniqueDigitsBound) return nullptr;
    const auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kExactPowersOfTen[places] == magnitude) {
      return write_decimal(p, std::signbit(value), m, places);
    }
  }
  return nullptr;
}

}  // namespace

char* write_double_text(char* p, double value) {
  if (char* end = write_short_decimal(p, value)) return end;
  if (std::isnan(value)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(value)) {
    const std::string_view text = value < 0 ? "-Infinity" : "Infinity";
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  // sci is "[-]d[.ddd]e(+|-)XX": split into sign, digits and exponent.
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[24];
  int n = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  ++s;
  const bool negativeExponent = *s == '-';
  int exponent = 0;
  std::from_chars(s + 1, end, exponent);
  if (negativeExponent) exponent = -exponent;
  return write_digits(p, digits, n, exponent);
}

void append_double_text(std::string& out, double value) {
  char text[kMaxNumberText];
  out.append(text, static_cast<std::size_t>(write_double_text(text, value) - text));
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

// Below this the fraction's decimal exponent is left to std::log10.
constexpr int kLowestTabledPower = -300;

// 10^k for k = kLowestTabledPower .. 0, each the double nearest to it.
const double* powers_of_ten_below_one() {
  static const auto table = [] {
    std::array<double, 1 - kLowestTabledPower> t{};
    for (int k = kLowestTabledPower; k <= 0; ++k) {
      char text[8];
      const int n = std::snprintf(text, sizeof text, "1e%d", k);
      std::from_chars(text, text + n, t[static_cast<std::size_t>(k - kLowestTabledPower)]);
    }
    return t;
  }();
  return table.data() - kLowestTabledPower;
}

// floor(std::log10(frac)) for 0 < frac < 1, found from the binary exponent
// and the table. Away from a power of ten (by a relative 1e-9, far more
// than the library's error in log10) the table's answer is the exact floor
// and so log10's; close to one, or below the table, log10 itself decides.
int floor_log10_of_fraction(double frac) {
  constexpr double kNear = 1e-9;
  if (!(frac >= 1e-300)) return static_cast<int>(std::floor(std::log10(frac)));
  const double* power = powers_of_ten_below_one();
  std::uint64_t bits = 0;
  std::memcpy(&bits, &frac, sizeof bits);
  const int binaryExponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;  // frac in [2^e, 2^(e+1))
  // floor(e * log10(2)) is at most the answer, and at most one below it.
  int k = static_cast<int>(std::floor(binaryExponent * 0.30102999566398120));
  if (k < kLowestTabledPower) k = kLowestTabledPower;
  while (k < -1 && frac >= power[k + 1]) ++k;
  while (k > kLowestTabledPower && frac < power[k]) --k;
  const double lower = power[k];
  const double upper = k < 0 ? power[k + 1] : 10.0;
  if (frac < lower * (1 + kNear) || frac > upper * (1 - kNear)) {
    return static_cast<int>(std::floor(std::log10(frac)));
  }
  return k;
}

// The decimals round_sig keeps of a fraction `frac` (0 < frac < 1).
int sig_decimals(double frac, int sig) { return sig - floor_log10_of_fraction(frac) - 1; }

// round_half_even(x, decimals) written as write_double_text writes it, for
// a rounded value of at most 15 digits and 0..22 decimals; null otherwise.
// The product |x| * 10^decimals and its exact error (fma) place the value
// against the half exactly, as the exact expansion does.
char* write_rounded_decimal(char* p, double x, int decimals) {
  if (decimals < 0 || decimals > kMaxExactPower) return nullptr;
  const double magnitude = std::fabs(x);
  const double power = kExactPowersOfTen[decimals];
  const double product = magnitude * power;
  if (!(product >= 1.0 && product < kUniqueDigitsBound)) return nullptr;
  const double error = std::fma(magnitude, power, -product);
  const double below = std::floor(product);
  // Both exact: the product is a multiple of 2^-52 at least 1 and below 2^52.
  const double overHalf = (product - below) - 0.5;
  auto m = static_cast<std::uint64_t>(below);
  if (overHalf > -error || (overHalf == -error && m % 2 == 1)) ++m;
  if (m == 0) return nullptr;
  return write_decimal(p, std::signbit(x), m, decimals);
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

char* write_hundredths(char* p, std::int16_t hundredths) {
  int magnitude = hundredths;
  if (magnitude < 0) {
    *p++ = '-';
    magnitude = -magnitude;
  }
  p = std::to_chars(p, p + 5, magnitude / 100).ptr;
  *p++ = '.';
  const int cents = magnitude % 100;
  *p++ = static_cast<char>('0' + cents / 10);
  // A trailing zero goes, but one digit always stays after the point.
  if (cents % 10 != 0) *p++ = static_cast<char>('0' + cents % 10);
  return p;
}


char* write_round_sig_text(char* p, double x, int sig) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round a value that is not a finite number");
  const double whole = std::trunc(x);
  if (x == whole) {
    if (std::fabs(whole) < kWholeAsIntegerBound) {
      return std::to_chars(p, p + kMaxNumberText, static_cast<std::int64_t>(whole)).ptr;
    }
    return write_double_text(p, whole);
  }
  const int decimals = sig_decimals(std::fabs(x - whole), sig);
  if (char* end = write_rounded_decimal(p, x, decimals)) return end;
  return write_double_text(p, round_half_even(x, decimals));
}

void append_round_sig_text(std::string& out, double x, int sig) {
  char text[kMaxNumberText];
  out.append(text, static_cast<std::size_t>(write_round_sig_text(text, x, sig) - text));
}

Json round_sig(const Json& x, int sig) {
  if (x.is_boolean()) return Json(x.get<bool>() ? 1 : 0);
  if (x.is_number_integer() || x.is_number_unsigned()) return x;
  if (x.is_number_float()) return round_sig(x.get<double>(), sig);
  throw std::domain_error("cannot round a value that is not a finite number");
}

}  // namespace quillon
