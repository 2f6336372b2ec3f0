// An instrument that drops off the built gateway and dials in again.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/E2eWorld.h"

namespace quillon::e2e {
namespace {

// The values of the first result column of `serial` in a history reply.
Json history_values(const Json& reply, const std::string& serial) {
  Json e = entry_of(reply, serial);
  if (!e.is_object() || e["results"].empty()) return Json::array();
  return e["results"][0]["values"];
}

TEST(InstrumentDrop, IsReportedDisconnectedAndComesBackWithItsMissingSecondsAsGaps) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870003");
  world.dial("870", "870004");  // stays connected throughout
  ASSERT_TRUE(world.wait_results({"870003", "870004"}));
  // Seconds reach the history once its writer runs.
  ASSERT_TRUE(eventually([&] { return history_values(world.api("getResultsHistory", {{"period", 30}}), "870003").size() >= 2; },
                         std::chrono::seconds(60)));

  world.hang_up("870003");
  // Gone from the registry: no latest values, no status; its history
  // seconds from then on are gaps.
  Json reply;
  ASSERT_TRUE(eventually([&] {
    reply = world.api("getStatus");
    return entry_of(reply, "870003").is_null() && entry_of(world.api("getResults"), "870003").is_null();
  })) << reply.dump();
  EXPECT_NE(world.gw.log("error.log").find("device loop disconnected"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    Json values = history_values(world.api("getResultsHistory", {{"period", 2}}), "870003");
    return values.size() == 2 && values[0].is_null() && values[1].is_null();
  }));
  EXPECT_TRUE(result_names(entry_of(world.api("getResults"), "870004")).size() == 5u);

  // Three seconds or more away, then back under the same serial.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  world.dial("870", "870003");
  ASSERT_TRUE(eventually([&] {
    Json e = entry_of(world.api("getResults", {{"devices", Json::array({"870003"})}}), "870003");
    return e.is_object() && e.value("status", "") == "ok" && !result_names(e).empty();
  }));

  // The history: seconds before, a run of gaps while away, seconds after.
  Json values;
  ASSERT_TRUE(eventually([&] {
    values = history_values(world.api("getResultsHistory", {{"period", 120}, {"devices", Json::array({"870003"})}}),
                            "870003");
    return !values.empty() && !values.back().is_null() && values.size() >= 6;
  }, std::chrono::seconds(30))) << values.dump();
  std::size_t firstNumber = 0;
  while (firstNumber < values.size() && values[firstNumber].is_null()) ++firstNumber;
  std::size_t longestGapRun = 0, run = 0;
  bool numberAfterGap = false;
  for (std::size_t i = firstNumber; i < values.size(); ++i) {
    if (values[i].is_null()) {
      longestGapRun = std::max(longestGapRun, ++run);
    } else {
      if (run > 0 && longestGapRun >= 3) numberAfterGap = true;
      run = 0;
      EXPECT_DOUBLE_EQ(values[i].get<double>(), 64.3);
    }
  }
  EXPECT_GE(longestGapRun, 3u) << values.dump();
  EXPECT_TRUE(numberAfterGap) << values.dump();
  // The other instrument's history has no gap.
  Json other = history_values(world.api("getResultsHistory", {{"period", 10}, {"devices", Json::array({"870004"})}}), "870004");
  for (const auto& v : other) EXPECT_FALSE(v.is_null()) << other.dump();
}

}  // namespace
}  // namespace quillon::e2e
