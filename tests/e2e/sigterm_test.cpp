// `systemctl stop` on the built gateway while it polls: the termination
// signal is an exit request, so the history seconds still in memory reach
// buffer.db and come back after the next start.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "e2e/HistoryDb.h"

namespace quillon::e2e {
namespace {

TEST(Sigterm, EndsInOrderAndWritesTheHistoryStillInMemory) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870041");
  ASSERT_TRUE(world.wait_results({"870041"}));
  const fs::path db = world.gw.folder() / "buffer.db";
  ASSERT_TRUE(eventually([&] { return look(db).rows["870041"] >= 3; }, std::chrono::seconds(90)))
      << "history never reached buffer.db";

  // Rows reach the file every 5 s: stop while memory holds seconds the file
  // does not have yet.
  std::size_t in_memory = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const long long on_disk = look(db).rows["870041"];
        in_memory = numbers_in(entry_of(world.api("getResultsHistory", {{"period", 3600}}), "870041"));
        return static_cast<long long>(in_memory) >= on_disk + 2;
      },
      std::chrono::seconds(30)));

  auto status = world.gw.terminate(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << "did not end within 15 s of SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(world.gw.log("warning.log").find("Exiting Quillon"), std::string::npos);
  EXPECT_NE(world.gw.log("debug.log").find("Exit requested"), std::string::npos);
  DbLook after = look(db);
  EXPECT_EQ(after.integrity, "ok");
  EXPECT_GE(after.rows["870041"], static_cast<long long>(in_memory));

  // Started again with no instrument: every second is shown again.
  world.hang_up("870041");
  ASSERT_TRUE(world.start()) << world.gw.output();
  std::size_t shown = 0;
  EXPECT_TRUE(eventually([&] {
    shown = numbers_in(entry_of(world.api("getResultsHistory", {{"period", 3600}}), "870041"));
    return shown >= in_memory;
  }, std::chrono::seconds(60))) << shown << " of " << in_memory;
  EXPECT_TRUE(world.gw.terminate().has_value());
}

}  // namespace
}  // namespace quillon::e2e
