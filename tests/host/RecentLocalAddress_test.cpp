// The host's own address is looked up again only once the last lookup is a
// second old, so a changed address still counts within that second.
#include "host/RecentLocalAddress.h"

#include <gtest/gtest.h>

#include "support/FakeClock.h"

namespace quillon {
namespace {

TEST(RecentLocalAddress, LooksUpAgainOnlyOnceTheLastAnswerIsOld) {
  test::FakeClock clock;
  int lookups = 0;
  std::string current = "10.0.0.5";
  RecentLocalAddress recent([&] { ++lookups; return current; }, clock.handle(), 1.0);

  struct Step {
    double advance;
    const char* addressNow;
    const char* expected;
    int lookupsAfter;
  };
  const Step steps[] = {
      {0.0, "10.0.0.5", "10.0.0.5", 1},  // the first call looks up
      {0.4, "10.0.0.5", "10.0.0.5", 1},
      {0.5, "10.0.0.9", "10.0.0.5", 1},  // changed, but the answer is 0.9 s old
      {0.2, "10.0.0.9", "10.0.0.9", 2},  // over a second old: looked up again
      {5.0, "127.0.0.1", "127.0.0.1", 3},
      {0.0, "10.0.0.1", "127.0.0.1", 3},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    current = step.addressNow;
    EXPECT_EQ(recent.get(), step.expected) << "after +" << step.advance << " s";
    EXPECT_EQ(lookups, step.lookupsAfter);
  }
}

}  // namespace
}  // namespace quillon
