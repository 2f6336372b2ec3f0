// A failure repeated every round: logged once, then counted and summarised.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/RepeatedFailureLog.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

class LinesLog : public LoggerClass {
 public:
  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines.push_back(std::string(level_name(level)) + " " + message);
  }
  std::mutex mutex_;
  std::vector<std::string> lines;
};

TEST(RepeatedFailureLog, FirstWithItsTextThenASummaryAtMostOncePerInterval) {
  LinesLog log;
  auto clock = std::make_shared<test::FakeClock>(0.0);
  RepeatedFailureLog failures(log, std::chrono::minutes(1), clock);
  // One round a second for three minutes.
  for (int second = 0; second < 180; ++second) {
    clock->set(static_cast<double>(second));
    failures.failure("630001\nXa1;", "Error parsing Xa1; genral bad");
  }
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "ERROR Error parsing Xa1; genral bad",
                           "ERROR Error parsing Xa1; genral bad (repeated 60 times since it was last logged)",
                           "ERROR Error parsing Xa1; genral bad (repeated 60 times since it was last logged)"}));
}

TEST(RepeatedFailureLog, EachKeyAndEachNewTextIsLoggedOnItsOwn) {
  struct Step {
    const char* key;
    const char* text;
    bool logged;
  };
  const Step steps[] = {{"A\nD1m;", "fails", true},  {"A\nD1m;", "fails", false}, {"B\nD1m;", "fails", true},
                        {"A\nD1m;", "other", true},  {"A\nD1m;", "other", false}, {"A\nXa", "fails", true},
                        {"B\nD1m;", "fails", false}};
  LinesLog log;
  auto clock = std::make_shared<test::FakeClock>(0.0);
  RepeatedFailureLog failures(log, std::chrono::minutes(1), clock);
  std::size_t expected = 0;
  for (const auto& step : steps) {
    failures.failure(step.key, step.text);
    expected += step.logged;
    EXPECT_EQ(log.lines.size(), expected) << step.key << " " << step.text;
  }
}

TEST(RepeatedFailureLog, MemoryOfKeysIsBounded) {
  LinesLog log;
  auto clock = std::make_shared<test::FakeClock>(0.0);
  RepeatedFailureLog failures(log, std::chrono::minutes(1), clock);
  for (std::size_t i = 0; i < RepeatedFailureLog::kMaxKeys + 10; ++i) failures.failure(std::to_string(i), "x");
  EXPECT_EQ(log.lines.size(), RepeatedFailureLog::kMaxKeys + 10);
  // The memory started afresh: an early key counts as new again.
  failures.failure("0", "x");
  EXPECT_EQ(log.lines.size(), RepeatedFailureLog::kMaxKeys + 11);
}

}  // namespace
}  // namespace quillon
