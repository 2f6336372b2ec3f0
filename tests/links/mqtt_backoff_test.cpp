/*
 * Checks the range and the spread of the waits that ReconnectBackoff hands out. One test pins the
 * random source to either end of its range to fix the bounds of the waits; the other keeps the
 * default source and checks that separate instances drift apart.
 */
#include "links/ReconnectBackoff.h"

#include <gtest/gtest.h>

#include <set>

namespace quillon {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, DoublesUpToTheCapWithinTheUpperHalf) {
  ReconnectBackoff lowest({milliseconds(1000), milliseconds(60000)}, [] { return 0.0; });
  ReconnectBackoff highest({milliseconds(1000), milliseconds(60000)}, [] { return 0.999999; });
  const long long bases[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (long long base : bases) {
    // With the draw at 0.0 the wait is half the base: 1000 gives 500, and the capped 60000 gives
    // 30000.
    EXPECT_EQ(lowest.next().count(), base / 2);
    EXPECT_NEAR(static_cast<double>(highest.next().count()), static_cast<double>(base), 1.0);
  }
  lowest.reset();
  EXPECT_EQ(lowest.next().count(), 500);
}

TEST(ReconnectBackoff, GatewaysThatLostTheBrokerTogetherComeBackApart) {
  std::set<long long> firstWaits;
  for (int gateway = 0; gateway < 20; ++gateway) {
    ReconnectBackoff backoff({milliseconds(1000), milliseconds(60000)});
    // Three waits are used up here, so the fourth base is 1000 * 2 * 2 * 2 = 8000 and its wait
    // lies between 4000 and 8000.
    for (int i = 0; i < 3; ++i) backoff.next();
    const long long wait = backoff.next().count();
    EXPECT_GE(wait, 4000);
    EXPECT_LE(wait, 8000);
    firstWaits.insert(wait);
  }
  EXPECT_GT(firstWaits.size(), 10u);
}

}  // namespace
}  // namespace quillon
