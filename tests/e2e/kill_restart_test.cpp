// The built gateway killed with SIGKILL while it records history, then
// started again: buffer.db is sound and the last hour of history is back.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "e2e/HistoryDb.h"

namespace quillon::e2e {
namespace {

TEST(KillRestart, HistoryAndASoundBufferDbSurviveSigkill) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870005");
  world.dial("410", "410005", rising_bands(108));
  ASSERT_TRUE(world.wait_results({"870005", "410005"}));
  const fs::path db = world.gw.folder() / "buffer.db";
  ASSERT_TRUE(eventually([&] {
    DbLook l = look(db);
    return l.rows["870005"] >= 5 && l.rows["410005"] >= 5;
  }, std::chrono::seconds(90))) << "history never reached buffer.db";

  world.gw.kill_hard();
  world.hang_up("870005");
  world.hang_up("410005");
  DbLook killed = look(db);
  EXPECT_EQ(killed.integrity, "ok");
  ASSERT_GE(killed.rows["870005"], 5);

  // Started again with no instrument: the replay brings the seconds back.
  ASSERT_TRUE(world.start()) << world.gw.output();
  Json reply;
  ASSERT_TRUE(eventually([&] {
    reply = world.api("getResultsHistory", {{"period", 3600}});
    // Reads during the replay show what is replayed so far: wait for all of it.
    return numbers_in(entry_of(reply, "870005")) >= static_cast<std::size_t>(killed.rows["870005"]) &&
           numbers_in(entry_of(reply, "410005")) >= 5;
  }, std::chrono::seconds(60))) << reply.dump();
  Json sound = entry_of(reply, "870005");
  EXPECT_EQ(sound.value("type", ""), "RZ 870");
  std::size_t shown = 0;
  for (const auto& column : sound["results"]) {
    if (column.value("name", "") != "LAFmax") continue;
    for (const auto& v : column["values"]) {
      if (!v.is_number()) continue;
      ++shown;
      EXPECT_DOUBLE_EQ(v.get<double>(), 64.3);
    }
  }
  // Every second that reached the file before the kill is shown again.
  EXPECT_GE(static_cast<long long>(shown), killed.rows["870005"]);
  EXPECT_EQ(entry_of(reply, "410005")["results"][0].value("unit", ""), "m/s²");

  EXPECT_TRUE(world.gw.interrupt().has_value());
  EXPECT_EQ(look(db).integrity, "ok");
}

}  // namespace
}  // namespace quillon::e2e
