// The process's one device manager: made once, on first use, with the
// settings given before.
#include <gtest/gtest.h>

#include <thread>

#include "Device/ManagerTestSupport.h"

namespace quillon {
namespace {

TEST(ManagerProcess, OneInstanceMadeOnFirstUse) {
  // Lives as long as the process instance that refers to it.
  static auto* rig = new test::ManagerRig();
  auto s = rig->settings();
  EXPECT_FALSE(devices_manager_created());
  configure_devices_manager(s);
  DeviceCommunication* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &devices_manager(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_TRUE(devices_manager_created());
  EXPECT_EQ(devices_manager().dav, rig->dav);
  EXPECT_EQ(&devices_manager().connectedDevices(), &rig->world.registry);
  // Settings given afterwards change nothing.
  configure_devices_manager(DeviceManagerSettings{});
  EXPECT_EQ(&devices_manager(), seen[0]);
}

}  // namespace
}  // namespace quillon
