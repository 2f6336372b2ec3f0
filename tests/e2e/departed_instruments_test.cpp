// Instruments that dial in under ever new serials and leave again, on the
// built gateway with automatic download off (as shipped): every thread they
// brought ends with them, and the memory left is their hour of history only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/E2eWorld.h"

namespace quillon::e2e {
namespace {

TEST(DepartedInstruments, SixtyNewSerialsLeaveNoThreadAndOnlyTheirHistoryBehind) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  // The baseline once one instrument has come and gone, so the threads and
  // caches every first instrument starts are in it.
  auto visit = [&](const std::vector<std::string>& serials) {
    for (const auto& s : serials) world.dial("870", s);
    if (!world.wait_results(serials)) return false;
    for (const auto& s : serials) world.hang_up(s);
    return world.wait_status(serials, false);
  };
  ASSERT_TRUE(visit({"860900"}));
  long long threads = 0;
  ASSERT_TRUE(eventually([&] {
    threads = world.gw.status_number("Threads");
    return threads > 0 && threads == world.gw.status_number("Threads");
  }));
  const long long baseThreads = world.gw.status_number("Threads");
  const long long baseResident = world.gw.status_number("VmRSS");

  // Sixty distinct serials, ten at a time.
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> serials;
    for (int i = 0; i < 10; ++i) serials.push_back("8610" + std::to_string(round * 10 + i + 10));
    ASSERT_TRUE(visit(serials)) << "round " << round << world.gw.log("error.log").substr(0, 2000);
  }
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return world.gw.status_number("Threads") <= baseThreads; }, std::chrono::seconds(10)))
      << world.gw.status_number("Threads") << " threads, " << baseThreads << " before";
  EXPECT_LE(std::chrono::steady_clock::now() - gone, std::chrono::seconds(10));
  // Each departed instrument keeps its hour of history (a few seconds here:
  // one chunk per column); nothing else of it stays. A sanitized build keeps
  // freed memory in quarantine, so only a plain build can tell.
#if !defined(__SANITIZE_ADDRESS__)
  const long long resident = world.gw.status_number("VmRSS");
  EXPECT_LE(resident, baseResident + 60 * 160 + 2048) << resident << " KiB resident, " << baseResident << " before";
#else
  (void)baseResident;
#endif
}

}  // namespace
}  // namespace quillon::e2e
