// The number writers of the history replies against the writers they
// replaced, kept below as the oracle: the shortest text tried decimal by
// decimal, significant digits found with std::log10, and every dB level
// converted with std::pow, one at a time. The reply bytes must not change,
// so every value of a wide table must give the same text both ways.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/UnitConverter.h"
#include "core/Numbers.h"
#include "core/ReplyText.h"
#include "requestActions/HistoryConversion.h"

namespace quillon {
namespace {

namespace oracle {

// Powers of ten up to 1e22 are exact as doubles, since 5 to the 22nd fits in 53 bits. One
// multiplication or division by them therefore rounds only once; 1e23 would bring an error of its
// own.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPower = 22;
// Below this bound a scaled number has at most 15 digits before the point, and a decimal of 15
// digits or fewer survives the trip to double and back. The first decimal that divides back to the
// value is thus its shortest text.
constexpr double kUniqueDigitsBound = 1e15;
constexpr double kWholeAsIntegerBound = 9.2e18;

// Lays out n digits as d.ddd times ten to the exponent: plain for exponents -4 to 15, scientific
// outside that range. The digits 12345 give 123.45 at exponent 2, 1234500.0 at 6 and 0.0012345 at
// -3.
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

// Writes m divided by ten to the places. 4050 with 2 places sheds a zero and becomes 405 with 1:
// three digits at exponent 1, hence 40.5. Zero has to come with no places, as the loop does not
// shorten it.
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

bool append_short_decimal(std::string& out, double value) {
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    append_decimal(out, std::signbit(value), 0, 0);
    return true;
  }
  // Written as a negation so that NaN, for which the comparison is false, is turned away together
  // with infinity and large values.
  if (!(magnitude < kUniqueDigitsBound)) return false;
  // The fewest decimals are tried first. 0.125 fails as 0, 0.1 and 0.13, then 125 / 1000 gives
  // back the exact double. A value that needs more than 15 digits, such as 0.1 + 0.2, leaves
  // through the bound instead.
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

std::string double_text(double value) {
  std::string out;
  if (append_short_decimal(out, value)) return out;
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. Just
  // its digits and exponent are kept, so append_digits gives both roads one layout.
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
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
  return out;
}

// Decimals that keep sig digits of a fraction. For 0.0123 and 2 digits the floor of the logarithm
// is -2, so 2 + 2 - 1 = 3 decimals. The fraction must be above zero: the logarithm of zero is
// infinite and has no int value.
int sig_decimals(double frac, int sig) { return sig - static_cast<int>(std::floor(std::log10(frac))) - 1; }

bool append_rounded_decimal(std::string& out, double x, int decimals) {
  if (decimals < 0 || decimals > kMaxExactPower) return false;
  const double magnitude = std::fabs(x);
  const double power = kExactPowersOfTen[decimals];
  const double product = magnitude * power;
  if (!(product >= 1.0 && product < kUniqueDigitsBound)) return false;
  // fma yields exactly what the product lost in rounding, so product + error is the true value.
  // For 2.675 at 2 decimals the product rounds to 267.5, while the error is negative.
  const double error = std::fma(magnitude, power, -product);
  const double below = std::floor(product);
  const double overHalf = (product - below) - 0.5;
  auto m = static_cast<std::uint64_t>(below);
  // Rounds up when the true fraction is above one half, or on an exact tie when m is odd. The
  // error puts 2.675 under the half, so it stays at 267; 0.125 at 2 decimals is a real tie and
  // stays at the even 12.
  if (overHalf > -error || (overHalf == -error && m % 2 == 1)) ++m;
  if (m == 0) return false;
  append_decimal(out, std::signbit(x), m, decimals);
  return true;
}

// Significant digits are counted in the fraction alone: 12.3456 has the fraction 0.3456, so it
// gets 2 decimals and reads 12.35. A whole number within int64_t range is written as an integer,
// 94 and not 94.0. NaN must be kept out by the caller, as it would reach the cast in sig_decimals.
std::string round_sig_text(double x, int sig = 2) {
  const double whole = std::trunc(x);
  if (x == whole) {
    if (std::fabs(whole) < kWholeAsIntegerBound) return std::to_string(static_cast<std::int64_t>(whole));
    return double_text(whole);
  }
  const int decimals = sig_decimals(std::fabs(x - whole), sig);
  std::string out;
  if (append_rounded_decimal(out, x, decimals)) return out;
  return double_text(round_half_even(x, decimals));
}

// One level of a column as the history replies showed it: converted with
// std::pow, or as read where nothing converts or the result is past range.
std::string column_text(double sample, const std::optional<UnitConverter::LinearForm>& form) {
  if (!form) return double_text(sample);
  // A very high level takes pow to infinity, and the level itself is shown instead. A very low one
  // underflows to zero, which is finite and is written as 0.
  const double x = std::pow(10.0, sample / 20.0 - form->offset) * static_cast<double>(MeasurementGeneral{}.referenceLevel) *
                   form->scale;
  if (!std::isfinite(x)) return double_text(sample);
  return round_sig_text(x);
}

}  // namespace oracle

// Values that take every road of the writers.
std::vector<double> wide_table() {
  std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, 0.125, 0.375, 2.675, -2.675, 99.995, 0.0049999,
                                1e-4, 9.999e-5, 1e15, 1e15 - 1, 1e15 + 2, 1e16, 9.5e15, 4503599627370495.5, 1e22,
                                1e-22, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, -1.7976931348623157e308,
                                9.3e18, -9.3e18, 1e300, 1e-310, 0.1 + 0.2, 1.0 / 3, 33.333333333333336, 45.3, -94.0,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  // Around every power of ten, where a decimal exponent changes, alone and
  // as the fraction of a whole number.
  for (int k = -323; k <= 22; ++k) {
    double p = std::pow(10.0, k);
    for (double whole : {0.0, 1.0, 12345.0}) {
      double v = p;
      for (int step = 0; step < 3; ++step) v = std::nextafter(v, 0.0);
      // Starting three steps down, seven values cover the power and three neighbours on either
      // side; near the smallest subnormals the descent stops at zero. With 12345 added, tiny
      // powers vanish and leave the whole number.
      for (int step = 0; step < 7; ++step, v = std::nextafter(v, 1e300)) values.push_back(whole + v);
    }
  }
  std::mt19937_64 random(20261227);
  for (int i = 0; i < 400'000; ++i) {
    values.push_back(std::bit_cast<double>(random()));  // any bit pattern
    // exact halves at some decimal, and their neighbours
    const int d = std::uniform_int_distribution<int>(0, 24)(random);
    // An odd integer over 2 to the power d + 1 is an exact tie at d decimals: 5 / 4 = 1.25 lies
    // halfway between 1.2 and 1.3. The shift leaves 52 bits, so the integer is exact as a double.
    double half = std::ldexp(static_cast<double>((random() >> 12) | 1), -(d + 1));
    values.push_back(random() & 1 ? std::nextafter(half, random() & 2 ? 0.0 : 1e300) : half);
    // readings to 0.1 and 0.01 and linear levels of every size
    values.push_back(std::round(std::uniform_real_distribution<double>(-400, 400)(random) * 10) / 10);
    values.push_back(std::round(std::uniform_real_distribution<double>(-400, 400)(random) * 100) / 100);
    values.push_back(std::pow(10.0, std::uniform_real_distribution<double>(-40, 160)(random) / 20.0 -
                                        std::uniform_int_distribution<int>(0, 12)(random)));
  }
  return values;
}

TEST(HistoryNumberText, DoubleWritersMatchTheEarlierWriter) {
  int mismatches = 0;
  for (double v : wide_table()) {
    const std::string expected = oracle::double_text(v);
    char text[kMaxNumberText];
    const std::string written(text, write_double_text(text, v));
    std::string appended = "x";
    append_double_text(appended, v);
    if ((written != expected || appended != "x" + expected) && ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << v << std::defaultfloat << ": " << written << " / " << appended << " vs "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(HistoryNumberText, RoundSigWritersMatchTheEarlierWriter) {
  int mismatches = 0;
  for (double x : wide_table()) {
    if (!std::isfinite(x)) continue;
    for (int sig : {2, 1, 4}) {
      const std::string expected = oracle::round_sig_text(x, sig);
      char text[kMaxNumberText];
      const std::string written(text, write_round_sig_text(text, x, sig));
      std::string appended;
      append_round_sig_text(appended, x, sig);
      // A third road to the same bytes: the number is rounded to a value first and then written as
      // a reply, where the two writers above go straight to text.
      const std::string viaJson = to_reply_text(round_sig(x, sig));
      if ((written != expected || appended != expected || viaJson != expected) && ++mismatches <= 5) {
        ADD_FAILURE() << std::hexfloat << x << std::defaultfloat << " sig " << sig << ": " << written << " / "
                      << appended << " / " << viaJson << " vs " << expected;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// A column converts each distinct level once and reuses its text: levels
// that repeat, that collide in the reuse table and that evict each other
// must all come out as the level-by-level conversion wrote them.
TEST(HistoryNumberText, ColumnConversionMatchesLevelByLevelConversion) {
  struct Case {
    const char* original;
    const char* target;
  };
  const Case cases[] = {{"dB", kUnitVelocity}, {"dB", kUnitAcceleration}, {"dB", "dB"}, {"\u00b0C", kUnitVelocity}};
  std::vector<double> levels;
  for (int tenth = -3000; tenth <= 3000; ++tenth) levels.push_back(tenth / 10.0);  // readings to 0.1 dB
  for (double v : wide_table()) {
    // NaN is left out because the replies show null for it. The cap cuts off random values at the
    // tail; the hand-picked ones and the powers of ten come earlier in the table and still get in.
    if (!std::isnan(v) && levels.size() < 800'000) levels.push_back(v);
  }
  for (const double big : {1e308, -1e308, 6200.0, 6300.0, -7000.0}) levels.push_back(big);  // past range
  std::mt19937_64 random(20261228);
  // 6001 is the count of readings from -300.0 to 300.0 pushed first, so the repeats are drawn from
  // those. A change to that range needs a change here.
  for (int i = 0; i < 200'000; ++i) levels.push_back(levels[random() % 6001]);  // repeats, in any order
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.original) + " -> " + c.target);
    const auto form = UnitConverter::linear_form(c.original, c.target);
    // One conversion serves the whole column, so later levels meet the texts kept from earlier
    // ones. Built anew for each level, it would leave the reuse untested.
    const ColumnConversion conversion(c.original, c.target);
    int mismatches = 0;
    for (double level : levels) {
      const std::string expected = oracle::column_text(level, form);
      char text[kMaxNumberText];
      const std::string* shown = nullptr;
      const std::string written(text, conversion.write(text, level, shown));
      std::string appended;
      const std::string* appendedUnit = conversion.append(appended, level);
      const double x = form ? UnitConverter::linear_level(level, *form) : 0.0;
      // A null unit is expected just where a form exists but its result is past range. With no
      // form the level is also shown as read, yet a unit must come back. Both calls must return
      // the same pointer, not merely equal text.
      const bool shownAsRead = form && !std::isfinite(x);
      if ((written != expected || appended != expected || (shown == nullptr) != shownAsRead ||
           appendedUnit != shown) &&
          ++mismatches <= 5) {
        ADD_FAILURE() << std::hexfloat << level << std::defaultfloat << ": " << written << " vs " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

}  // namespace
}  // namespace quillon
