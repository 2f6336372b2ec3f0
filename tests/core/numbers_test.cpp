#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "Numbers.h"

using quillon::Json;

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
  };
  for (const auto& c : cases) {
    auto got = quillon::parse_double(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
  auto nan = quillon::parse_double("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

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
  std::setlocale(LC_NUMERIC, "C");
}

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
  EXPECT_TRUE(std::signbit(quillon::round_half_even(-0.4, 0)));
  EXPECT_TRUE(std::isnan(quillon::round_half_even(std::nan(""), 2)));
  EXPECT_THROW(quillon::round_half_even(1.7976931348623157e308, -308), std::overflow_error);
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
  EXPECT_EQ(quillon::round_sig(Json(12)), Json(12));
  EXPECT_EQ(quillon::to_reply_text(quillon::round_sig(Json(12.3456))), "12.35");
}

TEST(Numbers, DoubleTextMatchesReplyForm) {
  EXPECT_EQ(quillon::double_text(1.5e-7), "1.5e-07");
  EXPECT_EQ(quillon::double_text(123456789012345680.0), "1.2345678901234568e+17");
  EXPECT_EQ(quillon::double_text(1.7976931348623157e308), "1.7976931348623157e+308");
  EXPECT_EQ(quillon::double_text(0.0001), "0.0001");
  EXPECT_EQ(quillon::double_text(0.00012), "0.00012");
}
