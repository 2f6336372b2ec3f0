// The history of the built gateway runs on the trusted clock: with the
// installation's time servers set, its stamps follow the network time, not
// a local clock that is behind.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/E2eWorld.h"
#include "support/FakeSntpServer.h"

namespace quillon::e2e {
namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(TrustedTime, HistoryStampsFollowTheInstallationsTimeServer) {
  // The network says it is a day later than the local clock.
  constexpr double kAhead = 86400.0;
  test::FakeSntpServer server(test::Behaviour::Answer, wall_seconds() + kAhead);
  World world;
  test::write_file(world.gw.folder() / "assets" / "installation.json",
                   to_file_text(Json{{"timeServers", Json::array({server.address()})}}));
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870070");
  ASSERT_TRUE(world.wait_results({"870070"}));
  Json entry;
  ASSERT_TRUE(eventually([&] {
    entry = entry_of(world.api("getResultsHistory", {{"period", 30}}), "870070");
    return entry.is_object() && !entry["results"].empty() && entry["results"][0]["values"].size() >= 2 &&
           entry["timestamp"].is_number();
  }, std::chrono::seconds(60))) << entry.dump();
  const double stamp = entry["timestamp"].get<double>() / 1000.0;
  EXPECT_GT(stamp, wall_seconds() + kAhead - 600) << entry.dump();
  EXPECT_LT(stamp, wall_seconds() + kAhead + 600) << entry.dump();
  EXPECT_GE(server.requests(), 1);
}

}  // namespace
}  // namespace quillon::e2e
