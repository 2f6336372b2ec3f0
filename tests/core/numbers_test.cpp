/*
 * Checks how numbers are parsed, rounded and written as text, first on tables worked by hand and
 * then against slower reference methods built on the C library. The references are strtod for
 * parsing, reference_round_half_even for rounding and reference_double_text for output. Random
 * inputs come from fixed seeds, so a failing value comes up again on the next run with the same
 * standard library. The long loops count mismatches, print the first five and then require a count
 * of zero. The references rely on a decimal point, so the process locale must be back at "C" after
 * the locale test.
 */
#include <gtest/gtest.h>

#include <locale.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Numbers.h"
#include "core/ReplyText.h"

using quillon::Json;

// An empty optional means the text was refused. Going out of range is no refusal: 1e999 reads as
// infinity and 1e-999 as zero. Outer white space is dropped, and one underscore is accepted
// between two digits but not at an end or doubled.
TEST(Numbers, ParseDouble) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"45.3", 45.3},         {"  45.3 \n", 45.3},  {"+45.30", 45.3},    {"-0.5", -0.5},
      {".5", 0.5},            {"5.", 5.0},          {"1e3", 1000.0},     {"1E-2", 0.01},
      {"1_000.5", 1000.5},    {"1e999", HUGE_VAL},  {"1e-999", 0.0},     {"12,5", std::nullopt},
      {"", std::nullopt},     {"?", std::nullopt},  {"N/A", std::nullopt}, {"0x10", std::nullopt},
      {"1.5abc", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
      {"1e", std::nullopt},   {".", std::nullopt},  {"+", std::nullopt},  {"- 1", std::nullopt},
      {"Infinity", HUGE_VAL}, {"-inf", -HUGE_VAL},  {"infx", std::nullopt}, {"1 2", std::nullopt},
      {"007.50", 7.5},        {"-.5", -0.5},        {"1.5.", std::nullopt}, {"-", std::nullopt},
      {"+.", std::nullopt},   {"..5", std::nullopt}, {"999999999999999", 999999999999999.0},
      {"0.000000000000001", 1e-15}, {"9999999999999999", 9999999999999999.0}, {"12.5-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = quillon::parse_double(c.text);
    // Fatal, so that the dereferences below run only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      // This comparison takes -0.0 and 0.0 as equal, which is why the sign of zero is checked
      // apart from the table.
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
  // The sign of a zero is kept.
  EXPECT_TRUE(std::signbit(*quillon::parse_double("-0")));
  EXPECT_TRUE(std::signbit(*quillon::parse_double("-0.000")));
  EXPECT_FALSE(std::signbit(*quillon::parse_double("0.0")));
  // NaN is unequal even to itself, so it cannot be a row of the table.
  auto nan = quillon::parse_double("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Decimal texts of every length and magnitude read to the value strtod
// gives them, at the edges of overflow, underflow and subnormals too.
TEST(Numbers, ParseDoubleAgreesWithStrtod) {
  // The first text is the largest double and the second lies past the midpoint above it, so it
  // becomes infinity. The two 2.47e-324 texts lie just below and just above half the smallest
  // subnormal: one reads as zero, the other as that subnormal. 9007199254740993 is 2^53 + 1, a tie
  // between two doubles.
  std::vector<std::string> texts = {"1.7976931348623157e308", "1.7976931348623159e308", "2e308", "4.9e-324",
                                    "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-0.0",
                                    "0.000000000000000000000000000000000000001", "123456789012345678901234567890",
                                    "9007199254740993", "0.1000000000000000055511151231257827"};
  std::mt19937_64 random(20261228);
  for (int i = 0; i < 200000; ++i) {
    std::string text = random() & 1 ? "-" : "";
    // Up to 20 digits on each side of the point give as many as 40, far more than the 17 that
    // identify a double, so the digits beyond must still decide the rounding correctly.
    const int whole = std::uniform_int_distribution<int>(0, 20)(random);
    const int fraction = std::uniform_int_distribution<int>(0, 20)(random);
    for (int d = 0; d < whole; ++d) text += static_cast<char>('0' + random() % 10);
    // With no whole digits at least one fraction digit is written, since a lone sign or point is
    // no number.
    if (fraction > 0 || whole == 0) {
      text += '.';
      for (int d = 0; d < std::max(fraction, 1); ++d) text += static_cast<char>('0' + random() % 10);
    }
    // With up to 20 whole digits in front, these exponents reach past both ends of the range of a
    // double.
    if (random() % 3 == 0) text += "e" + std::to_string(std::uniform_int_distribution<int>(-340, 320)(random));
    texts.push_back(text);
  }
  int mismatches = 0;
  for (const auto& text : texts) {
    const auto got = quillon::parse_double(text);
    const double expected = std::strtod(text.c_str(), nullptr);
    // Comparing bytes also catches a lost minus sign on zero. A refused text counts as a mismatch
    // and is printed as -1 below.
    const bool same = got && std::memcmp(&*got, &expected, sizeof expected) == 0;
    if (!same && ++mismatches <= 5) ADD_FAILURE() << text << ": " << (got ? *got : -1.0) << " vs " << expected;
  }
  EXPECT_EQ(mismatches, 0);
}

// With all three switches off, the outer space, the underscore and the nan that the default syntax
// accepts are refused, while a plain decimal still reads.
TEST(Numbers, ParseDoubleStrictSyntax) {
  quillon::NumberSyntax strict{false, false, false};
  EXPECT_FALSE(quillon::parse_double(" 1", strict));
  EXPECT_FALSE(quillon::parse_double("1_0", strict));
  EXPECT_FALSE(quillon::parse_double("nan", strict));
  EXPECT_EQ(quillon::parse_double("1.25", strict), 1.25);
}

TEST(Numbers, ParseDoubleIgnoresLocale) {
  // A locale with a decimal comma must not change what is accepted.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE locale not installed";
  EXPECT_EQ(quillon::parse_double("1.5"), 1.5);
  EXPECT_FALSE(quillon::parse_double("1,5"));
  EXPECT_EQ(quillon::round_half_even(2.675, 2), 2.67);
  // The locale belongs to the whole process. Left at de_DE, the strtod and snprintf calls of later
  // tests would expect and write a decimal comma. The checks above are not fatal, so this line is
  // reached even when one fails.
  std::setlocale(LC_NUMERIC, "C");
}

// Base 16 takes digits with or without 0x, and an underscore may follow the prefix; base 10
// refuses the prefix. A value beyond 64 bits is refused, not clamped: 9223372036854775807 reads,
// one more does not, yet the same magnitude with a minus sign is the lowest int64 and reads.
TEST(Numbers, ParseInt) {
  struct Case {
    const char* text;
    int base;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"42", 10, 42},
      {" -7 ", 10, -7},
      {"+010", 10, 10},
      {"1_000", 10, 1000},
      {"4.0", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"0x10", 10, std::nullopt},
      {"9223372036854775807", 10, 9223372036854775807LL},
      {"-9223372036854775808", 10, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 10, std::nullopt},
      {"0xa0002", 16, 0xa0002},
      {" 0X1F ", 16, 0x1f},
      {"ff", 16, 0xff},
      {"0x_1_0", 16, 0x10},
      {"0x", 16, std::nullopt},
      {"0xg", 16, std::nullopt},
      {"1__0", 16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillon::parse_int(c.text, c.base), c.expected) << c.text << " base " << c.base;
  }
}

// A tie is judged on the exact binary value, not on the digits as typed. 0.125 is stored exactly,
// so it is a true tie and goes to the even 0.12; 2.675 is stored slightly low and goes to 2.67.
// Negative decimals round to tens and beyond: 15 and 25 both become 20.
TEST(Numbers, RoundHalfEvenOnStoredValue) {
  struct Case {
    double x;
    int decimals;
    double expected;
  };
  const Case cases[] = {
      {0.125, 2, 0.12},  {0.375, 2, 0.38},   {2.675, 2, 2.67}, {2.5, 0, 2.0},      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},   {0.5, 0, 0.0},      {1.5, 0, 2.0},    {1234.5, -1, 1230.0}, {1245.0, -1, 1240.0},
      {15.0, -1, 20.0},  {25.0, -1, 20.0},   {71.5, 0, 72.0},  {72.5, 0, 72.0},    {99.999, 2, 100.0},
      {1.0, 400, 1.0},   {123.456, -5, 0.0}, {5e-324, 2, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillon::round_half_even(c.x, c.decimals), c.expected) << c.x << " to " << c.decimals;
  }
  // The table's comparison ignores the sign of zero, so the minus that must survive rounding to
  // zero is checked here.
  EXPECT_TRUE(std::signbit(quillon::round_half_even(-0.4, 0)));
  EXPECT_TRUE(std::isnan(quillon::round_half_even(std::nan(""), 2)));
  // To the nearest 1e308 the largest double would become 2e308, which no double can hold.
  EXPECT_THROW(quillon::round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}

namespace {

// The first implementation: prints the full exact decimal expansion and
// rounds the digits by hand. Kept as the reference the fast form must match.
double reference_round_half_even(double value, int decimals) {
  // Made once and kept for the life of the process; it lets strtod_l read a decimal point whatever
  // the current locale.
  static locale_t c_loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (!std::isfinite(value)) return value;
  // From 324 places on, rounding moves a value by at most 5e-325, less than half the gap between
  // the smallest doubles, so it would read back unchanged.
  if (decimals > 323) return value;
  // Half of 1e309 is more than the largest double, so everything rounds to zero and keeps its
  // sign.
  if (decimals < -308) return std::copysign(0.0, value);
  // The longest text has 309 whole digits, a point, 1074 fraction digits and the ending null, 1385
  // characters in all.
  char buf[1500];
  // Doubles are multiples of 2^-1074, so 1074 places print each one exactly, with no rounding by
  // printf. The sign is left out here and put back at the end.
  int len = std::snprintf(buf, sizeof buf, "%.1074f", std::fabs(value));
  std::string text(buf, static_cast<std::size_t>(len));
  std::size_t point = text.find('.');
  std::string int_part = text.substr(0, point);
  std::string frac_part = text.substr(point + 1);
  std::string kept, rest;
  // The point is dropped and kept becomes a whole number, scaled back by the exponent appended
  // later. For 2.675 to 2 places kept is "267" and rest starts with 4, so the result is 267e-2.
  if (decimals >= 0) {
    kept = int_part + frac_part.substr(0, static_cast<std::size_t>(decimals));
    rest = frac_part.substr(static_cast<std::size_t>(decimals));
  } else {
    // For 1245 to -1 places keep is 4 - 1 = 3: kept is "124" and rest starts with "5".
    int keep = static_cast<int>(int_part.size()) + decimals;
    if (keep > 0) {
      kept = int_part.substr(0, static_cast<std::size_t>(keep));
      rest = int_part.substr(static_cast<std::size_t>(keep)) + frac_part;
    } else {
      kept = "0";
      // The rounding place lies at or left of the first digit, so zeros fill the gap and rest[0]
      // is still the digit just after that place. 123.456 to -5 places has keep -2 and rest
      // "00123...", which rounds down to zero.
      rest = std::string(static_cast<std::size_t>(-keep), '0') + int_part + frac_part;
    }
  }
  bool up = false;
  if (!rest.empty()) {
    if (rest[0] > '5') {
      up = true;
    } else if (rest[0] == '5') {
      // A nonzero digit after the 5 puts the value above the half. Otherwise it is an exact tie,
      // and it goes up only when the last kept digit is odd.
      up = rest.find_first_not_of('0', 1) != std::string::npos || (kept.back() - '0') % 2 == 1;
    }
  }
  if (up) {
    // Carries through trailing nines. 99.999 to 2 places has kept "9999", which turns to "0000"
    // and then gets a leading 1: 10000e-2 is 100.
    int k = static_cast<int>(kept.size()) - 1;
    while (k >= 0 && kept[k] == '9') kept[k--] = '0';
    if (k < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      ++kept[k];
    }
  }
  std::string number = kept + "e" + std::to_string(-decimals);
  double rounded = strtod_l(number.c_str(), nullptr, c_loc);
  // Rounding up can leave the range of a double, and strtod_l reports that as infinity.
  if (std::isinf(rounded)) throw std::overflow_error("rounded value too large");
  return std::copysign(rounded, value);
}

// Same bits, or both overflow.
void expect_same_as_reference(double x, int decimals) {
  double expected = 0, got = 0;
  bool expected_overflow = false, got_overflow = false;
  // Each call has its own try block, so an overflow in the reference does not skip the call under
  // test.
  try {
    expected = reference_round_half_even(x, decimals);
  } catch (const std::overflow_error&) {
    expected_overflow = true;
  }
  try {
    got = quillon::round_half_even(x, decimals);
  } catch (const std::overflow_error&) {
    got_overflow = true;
  }
  ASSERT_EQ(got_overflow, expected_overflow) << std::hexfloat << x << " to " << decimals;
  if (!expected_overflow) {
    // Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, so a NaN must come back with
    // its bits unchanged.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
        << std::hexfloat << x << " to " << decimals << ": " << got << " vs " << expected;
  }
}

}  // namespace

TEST(Numbers, RoundHalfEvenMatchesFullExpansionOnEdges) {
  const double min_sub = std::numeric_limits<double>::denorm_min();
  const double min_norm = std::numeric_limits<double>::min();
  const double max = std::numeric_limits<double>::max();
  // Each value meets each count of decimals. 4503599627370495.5 is the largest double with a
  // fraction, and 1e22 is the last power of ten that a double holds exactly, so 1e23 is already
  // off.
  const double edges[] = {0.0,     -0.0,        min_sub,    -min_sub,   2 * min_sub, min_norm, min_norm - min_sub,
                          max,     -max,        0.5,        1.5,        2.5,         0.125,    0.375,
                          2.675,   1e22,        1e23,       9.5e15,     4503599627370495.5, 9007199254740993.0,
                          99.995,  0.0049999,   1234.5,     1245.0,     15.0,        25.0,     5e-324 * 3,
                          1e-300,  1e300,       123.456,    999999.5,   0.05,        0.15,     0.25};
  // -309 and 324 lie just past the limits where the reference stops working on digits, and -308
  // and 323 just inside them.
  const int decimals[] = {-309, -308, -300, -20, -5, -2, -1, 0, 1, 2, 3, 5, 15, 16, 17, 20, 50, 300, 322, 323, 324, 400};
  for (double x : edges) {
    for (int d : decimals) expect_same_as_reference(x, d);
  }
}

TEST(Numbers, RoundHalfEvenMatchesFullExpansionOnSeededValues) {
  std::mt19937_64 random(20261226);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int i = 0; i < 1'000'000; ++i) {
    double x = 0;
    int d = 0;
    switch (kind(random)) {
      case 0: {  // any bit pattern: every exponent, subnormals included
        x = std::bit_cast<double>(random());
        d = std::uniform_int_distribution<int>(-310, 330)(random);
        break;
      }
      case 1: {  // readings as instruments give them
        x = std::uniform_real_distribution<double>(-2e4, 2e4)(random);
        d = std::uniform_int_distribution<int>(0, 8)(random);
        break;
      }
      case 2: {  // an exact decimal half: odd / 2^(d+1) to d places
        d = std::uniform_int_distribution<int>(0, 30)(random);
        // The shift leaves 52 bits, so the odd number converts to double without loss and ldexp
        // only moves its exponent. For odd 1 and d = 2 this gives 1/8 = 0.125, a tie at two
        // places.
        std::uint64_t odd = (random() >> 12) | 1;
        x = std::ldexp(static_cast<double>(odd), -(d + 1));
        if (random() & 1) x = -x;
        break;
      }
      default: {  // an exact half of tens, hundreds, ...: odd * 5 * 10^(k-1) to -k places
        int k = std::uniform_int_distribution<int>(1, 10)(random);
        // 24 bits keep the product exact, since rounding it would destroy the tie. Odd 3 with k =
        // 1 gives 15, which goes to 20; odd 5 gives 25, which goes to 20 as well.
        std::uint64_t odd = (random() >> 40) | 1;
        x = static_cast<double>(odd) * 5.0 * std::pow(10.0, k - 1);
        d = -k;
        break;
      }
    }
    expect_same_as_reference(x, d);
    // A fatal check inside the helper leaves only the helper, so the loop has to stop itself or it
    // could report a million values.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(Numbers, RoundSigTable) {
  struct Case {
    double x;
    int sig;
    Json expected;
  };
  const Case cases[] = {
      {45.0, 2, Json(45)},          {12.3456, 2, Json(12.35)},     {12.3456, 3, Json(12.346)},
      {3.14159, 2, Json(3.14)},     {0.0012345, 2, Json(0.0012)},  {-7.891, 2, Json(-7.89)},
      {-0.04567, 2, Json(-0.046)},  {123.0004567, 2, Json(123.00046)}, {0.125, 2, Json(0.12)},
      {0.375, 2, Json(0.38)},       {2.675, 2, Json(2.67)},        {99.999, 2, Json(100.0)},
      {0.5, 2, Json(0.5)},          {7.0, 2, Json(7)},             {49.62, 2, Json(49.62)},
      {0.004567, 2, Json(0.0046)},  {1234.5678, 2, Json(1234.57)}, {-2.71828, 2, Json(-2.72)},
      {20.999, 2, Json(21.0)},      {-0.0, 2, Json(0)},
  };
  for (const auto& c : cases) {
    Json got = quillon::round_sig(c.x, c.sig);
    // An integer and a double of equal value can compare equal as JSON, so the type is checked
    // separately.
    EXPECT_EQ(got.type(), c.expected.type()) << c.x;
    EXPECT_EQ(quillon::to_reply_text(got), quillon::to_reply_text(c.expected)) << c.x;
  }
}

TEST(Numbers, RoundSigRefusesWhatIsNoFiniteNumber) {
  EXPECT_THROW(quillon::round_sig(std::nan("")), std::domain_error);
  EXPECT_THROW(quillon::round_sig(HUGE_VAL), std::domain_error);
  for (const Json& bad : {Json("N/A"), Json::array({1.5}), Json(nullptr)}) {
    EXPECT_THROW(quillon::round_sig(bad), std::domain_error) << bad.dump();
  }
  // An integer in JSON passes through unchanged, while a double is rounded as with 2 digits in the
  // table.
  EXPECT_EQ(quillon::round_sig(Json(12)), Json(12));
  EXPECT_EQ(quillon::to_reply_text(quillon::round_sig(Json(12.3456))), "12.35");
}

// The exponent has a sign and at least two digits, and 0.0001 is the smallest power of ten still
// written in fixed form.
TEST(Numbers, DoubleTextMatchesReplyForm) {
  EXPECT_EQ(quillon::double_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(quillon::double_text(123456789012345680.0), "1.2345678901234568e+17");
  EXPECT_EQ(quillon::double_text(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(quillon::double_text(0.0001), "0.0001");
  EXPECT_EQ(quillon::double_text(0.00012), "0.00012");
}

// The reply form built another way: the fewest significant digits that
// printf needs to read back the same double, placed as the reply form does
// (fixed from 1e-4 up to 1e16, else one digit, a point and a signed exponent).
std::string reference_double_text(double v) {
  char buf[64];
  int precision = 1;
  // Tries 1 to 16 digits and stops at the first that reads back equal. If none does, precision
  // ends at 17, which is enough for any finite double.
  for (; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // Needed when the loop ran out, because buf then still holds the text with 16 digits.
  std::snprintf(buf, sizeof buf, "%.*e", precision - 1, v);
  std::string sci = buf;
  std::string sign = sci[0] == '-' ? "-" : "";
  if (!sign.empty()) sci.erase(0, 1);
  const std::size_t e = sci.find('e');
  std::string digits;
  // Leaves the bare digits, so that the point can be placed anew: 123.456 prints as 1.23456e+02
  // and gives "123456" with exponent 2.
  for (std::size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int exponent = std::atoi(sci.c_str() + e + 1);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    // 0.00012 has digits "12" and exponent -4, so three zeros go between the point and the digits.
    if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
    // The digits end at or before the point, so zeros fill up the whole part: 100 has digits "1"
    // and exponent 2 and becomes "100.0". Zero comes this way too, as "0.0".
    if (n <= exponent + 1) return sign + digits + std::string(exponent + 1 - n, '0') + ".0";
    return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
  }
  char exp[16];
  std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + exp;
}

TEST(Numbers, DoubleTextAgreesWithShortestPrintfDigits) {
  std::vector<double> values = {0.0,    -0.0,   1.0,     -1.0,   0.1,    1e-4,   9.999e-5, 1e15,   1e16,
                                9.5e15, 5e-324, 2.2250738585072014e-308,   1.7976931348623157e308,
                                123.456, -9.87654321e-10, 100.0, 1e22,     4.35,   1.0 / 3};
  std::mt19937_64 random(20261226);
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(random());
    // Random bits also form infinities and NaN, which have no digits to compare.
    if (std::isfinite(v)) values.push_back(v);
    // Whole numbers up to a million either way, divided by a power of two up to 2^11, so the
    // fractions are exact in binary.
    values.push_back(std::ldexp(static_cast<double>(random() % 2000001) - 1000000.0, -static_cast<int>(random() % 12)));
  }
  int mismatches = 0;
  for (double v : values) {
    const std::string text = quillon::double_text(v);
    if (text != reference_double_text(v) && ++mismatches <= 5) {
      ADD_FAILURE() << text << " vs " << reference_double_text(v);
    }
    // The leading x shows that the text is added after what the string already holds.
    std::string appended = "x";
    quillon::append_double_text(appended, v);
    EXPECT_EQ(appended, "x" + text);
  }
  EXPECT_EQ(mismatches, 0);
}

// Readings as instruments and conversions give them: few decimals, every
// magnitude from 1e-22 up, and the edges of the fixed form and of 15 digits.
TEST(Numbers, DoubleTextOfShortDecimalsAgreesWithShortestPrintfDigits) {
  std::vector<double> values = {0.1 + 0.2, 1e-5,  9.9999e-5, 1.0001e-4, 0.30000000000000004, 999999999999999.9,
                                99999999999999.98, 1e14 + 0.5, 1e-22, 3e-23, 123456789012345.6, 0.001, 45.3,
                                -94.0, 1e15 - 1, 1e15 + 2, 4503599627370495.5};
  std::mt19937_64 random(20261227);
  for (int i = 0; i < 300000; ++i) {
    const int places = std::uniform_int_distribution<int>(0, 24)(random);
    const double digits = static_cast<double>(random() % 10'000'000'000'000'000ULL);
    double v = digits / std::pow(10.0, std::uniform_int_distribution<int>(0, 40)(random));
    // Rounding to a chosen number of places turns most of the long quotients into values with a
    // short decimal text; a quotient too small for those places becomes zero.
    v = std::round(v * std::pow(10.0, places)) / std::pow(10.0, places);
    values.push_back(random() & 1 ? -v : v);
    values.push_back(std::round(std::uniform_real_distribution<double>(-200, 200)(random) * 10) / 10);
  }
  int mismatches = 0;
  for (double v : values) {
    std::string text;
    quillon::append_double_text(text, v);
    if (text != reference_double_text(v) && ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << v << std::defaultfloat << ": " << text << " vs " << reference_double_text(v);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// The text written straight from a number is the text of its JSON value.
TEST(Numbers, RoundSigTextIsTheReplyTextOfRoundSig) {
  // Includes exact ties such as 0.125, values that round up to a whole number such as 99.999, and
  // 9.3e18, a whole number beyond the range of int64.
  std::vector<double> values = {0.125, 0.375, 2.675, -2.675, 99.999, 20.999, 0.5, 7.0, -0.0, 0.0, 1e-310, 5e-324,
                                1.0 + 1e-15, 1e14 + 0.25, 1e15 + 0.5, 4503599627370495.5, 9.3e18, -9.3e18, 1e300,
                                1.7976931348623157e308, 0.0049999, 99.995, 1e-4 - 1e-20, 0.00009995, 1.5e-7};
  std::mt19937_64 random(20261227);
  std::uniform_int_distribution<int> kind(0, 3);
  for (int i = 0; i < 1'000'000; ++i) {
    double x = 0;
    switch (kind(random)) {
      case 0:  // linear levels: 10^(dB / 20) scaled as the conversions do
        x = std::pow(10.0, std::uniform_real_distribution<double>(-40, 160)(random) / 20.0 -
                               std::uniform_int_distribution<int>(0, 12)(random));
        break;
      case 1: {  // exact halves at the kept decimals and near them
        const int d = std::uniform_int_distribution<int>(2, 24)(random);
        x = std::ldexp(static_cast<double>((random() >> 12) | 1), -(d + 1));
        // Half of the ties are moved by a single double, toward zero or away from it, so a test
        // for a tie that is only approximate would round some of them the wrong way.
        if (random() & 1) x = std::nextafter(x, random() & 2 ? 0.0 : 1e300);
        break;
      }
      case 2:  // any bit pattern: every exponent, subnormals included
        x = std::bit_cast<double>(random());
        break;
      default:  // whole parts with a fraction, up to 15 digits and past them
        // 53 bits fill a double exactly, and the shift puts the binary point anywhere from after
        // the last bit to after the first.
        x = std::ldexp(static_cast<double>(random() >> 11), -std::uniform_int_distribution<int>(0, 52)(random));
        break;
    }
    values.push_back(random() & 1 ? -x : x);
  }
  int mismatches = 0;
  for (double x : values) {
    // round_sig throws for these values, so they are left out here and checked after the loop.
    if (!std::isfinite(x)) continue;
    std::string text = "x";
    quillon::append_round_sig_text(text, x);
    const std::string expected = "x" + quillon::to_reply_text(quillon::round_sig(x));
    if (text != expected && ++mismatches <= 5) {
      ADD_FAILURE() << std::hexfloat << x << std::defaultfloat << ": " << text << " vs " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
  std::string unused;
  EXPECT_THROW(quillon::append_round_sig_text(unused, std::nan("")), std::domain_error);
  EXPECT_THROW(quillon::append_round_sig_text(unused, -HUGE_VAL), std::domain_error);
}

// Every 16-bit count of hundredths reads as printf's "%g" of count / 100,
// with ".0" after a whole number, as a stream would show the double.
TEST(Numbers, HundredthsTextIsTheStreamTextOfTheirDouble) {
  int mismatches = 0;
  // The counter is an int because an int16_t could never exceed 32767 and the loop would not end.
  for (int count = -32768; count <= 32767; ++count) {
    char expected[32];
    // The longest value, -327.68, has five digits, within the six that %g keeps, and 0.01 is still
    // large enough to print without an exponent.
    std::snprintf(expected, sizeof expected, "%g", count / 100.0);
    std::string reference = expected;
    if (reference.find('.') == std::string::npos) reference += ".0";
    char written[quillon::kMaxHundredthsText + 1] = "x";
    // The string runs from the x to the end that write_hundredths returns, so no ending null is
    // needed.
    const std::string text(written, quillon::write_hundredths(written + 1, static_cast<std::int16_t>(count)));
    if (text != "x" + reference && ++mismatches <= 5) ADD_FAILURE() << count << ": " << text << " vs " << reference;
  }
  EXPECT_EQ(mismatches, 0);
}
