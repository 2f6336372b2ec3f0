/*
 * Checks the arithmetic behind channel schedules without a clock or a broker: tables pair a
 * request's JSON text with the period, first run or log text it must give. An unreadable interval
 * is reported by an exception, an unreadable alignment by an empty optional, so the two loops test
 * failure differently.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "UserInterface/ChannelTiming.h"

namespace quillon {
namespace {

// period is not looked at when throws is set.
struct PeriodCase {
  const char* request;
  double period;
  bool throws;
};

// Milliseconds become seconds, with fractions cut first: 250.9 becomes 250 and then 0.25. Values
// below 100, negative ones too, are raised to 0.1 s. Text must be a whole decimal number, though
// spaces around it are accepted.
TEST(ChannelTiming, PeriodFromInterval) {
  const PeriodCase cases[] = {
      {R"({"Request": "getResults"})", 1.0, false},
      {R"({"Interval": 50})", 0.1, false},
      {R"({"Interval": 100})", 0.1, false},
      {R"({"Interval": 1500})", 1.5, false},
      {R"({"Interval": "250"})", 0.25, false},
      {R"({"Interval": " 250 "})", 0.25, false},
      {R"({"Interval": 250.9})", 0.25, false},
      {R"({"Interval": -20})", 0.1, false},
      {R"({"Interval": "abc"})", 0, true},
      {R"({"Interval": "250.5"})", 0, true},
      {R"({"Interval": "0x100"})", 0, true},
      {R"({"Interval": null})", 0, true},
      {R"({"Interval": [1000]})", 0, true},
      {R"({"Interval": 1e300})", 0, true},
      {R"([1, 2])", 0, true},
      {R"("getResults")", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Json request = Json::parse(c.request);
    if (c.throws) {
      EXPECT_THROW(channel_period(request), std::invalid_argument);
    } else {
      EXPECT_DOUBLE_EQ(channel_period(request), c.period);
    }
  }
}

struct SyncCase {
  const char* request;
  double now;
  bool readable;
  double firstRunAt;
};

// With a "startSync" of 60, a start at 1700000001.25 waits 38.75 s until 1700000040, the next
// multiple of 60.
TEST(ChannelTiming, FirstRunAlignment) {
  const SyncCase cases[] = {
      {R"({})", 1000.3, true, 1001.0},
      {R"({"startSync": 1})", 1000.3, true, 1001.0},
      {R"({"startSync": 10})", 1003.0, true, 1010.0},
      {R"({"startSync": 10})", 1010.0, true, 1010.0},
      {R"({"startSync": "10"})", 1003.5, true, 1010.0},
      {R"({"startSync": 60})", 1700000001.25, true, 1700000040.0},
      {R"({"startSync": -5})", 1003.7, true, 1003.7},
      // 0 (also a fraction cut to 0) means no alignment: the first run at once.
      {R"({"startSync": 0})", 1003.7, true, 1003.7},
      {R"({"startSync": 0.5})", 1003.7, true, 1003.7},
      {R"({"startSync": "x"})", 1003.7, false, 0},
      {R"({"startSync": {}})", 1003.7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto sync = channel_start_sync(Json::parse(c.request));
    ASSERT_EQ(sync.has_value(), c.readable);
    if (!sync) continue;
    double wait = channel_first_wait(*sync, c.now);
    EXPECT_GE(wait, 0.0);
    // Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, so the sum can't be compared more
    // tightly than this.
    EXPECT_NEAR(c.now + wait, c.firstRunAt, 1e-6);
  }
}

// A whole number of seconds keeps one decimal, and other periods carry no trailing zeros.
TEST(ChannelTiming, PeriodLogForm) {
  const std::pair<double, const char*> cases[] = {{1.0, "1.0"}, {0.15, "0.15"}, {0.1, "0.1"}, {1.5, "1.5"}, {60.0, "60.0"}};
  for (const auto& [period, text] : cases) EXPECT_EQ(channel_period_text(period), text);
}

}  // namespace
}  // namespace quillon
