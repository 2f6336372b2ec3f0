// Instruments arriving over TCP end to end: the simulator dials the
// instrument port, is identified, registered, polled, handed to the
// downloader, and leaves through the manager when it drops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Device/ManagerTestSupport.h"
#include "Measurement/Measurement.h"
#include "sim/DockStation.h"
#include "sim/TcpDialer.h"
#include "support/RecordedCalls.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

// Notes which instruments the part sizes were told to forget.
class ForgettingChooser : public StandInPartSizeChooser {
 public:
  void forget(const std::string& serial) override { forgotten_.add(serial); }
  std::vector<std::string> forgotten() const { return forgotten_.all(); }

 private:
  test::RecordedCalls forgotten_;
};

struct TcpFixture : ::testing::Test {
  test::ManagerRig rig;
  int port = test::free_tcp_port();
  std::shared_ptr<ForgettingChooser> sizes = std::make_shared<ForgettingChooser>();
  std::unique_ptr<DeviceCommunication> manager;

  void start() {
    rig.app["deviceTcpServer"] = true;
    rig.app["deviceTcpPort"] = port;
    auto s = rig.settings();
    s.makePartSizeChooser = [this] { return sizes; };
    s.startDiscovery = true;
    manager = std::make_unique<DeviceCommunication>(s);
    manager->join_startup_scan();
    ASSERT_TRUE(manager->tcpmonitor->running());
  }
  ~TcpFixture() override {
    if (manager) manager->tcpmonitor->stop();
  }
};

TEST_F(TcpFixture, DialledInstrumentIsServedAndLeavesWhenItDrops) {
  start();
  EXPECT_EQ(manager->tcp_port(), port);
  auto c = test::polled_config("31415");
  auto dialer = std::make_unique<sim::TcpDialer>(std::make_shared<sim::Instrument>(c), port);
  ASSERT_TRUE(test::eventually([&] { return manager->rzDevices().size() == 1; }));
  auto device = manager->rzDevices().front();
  EXPECT_EQ(device->serial(), "31415");
  EXPECT_EQ(device->type(), "410");
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Adding device"));
  ASSERT_TRUE(test::eventually([&] { return rig.dav->devices().size() == 1; }));
  EXPECT_EQ(rig.dav->devices().front(), device);
  // Polled: records of this instrument reach the live values.
  EXPECT_TRUE(test::eventually([&] {
    for (const auto& r : rig.world.sink->records())
      if (r->serial() == "31415") return true;
    return false;
  }, std::chrono::seconds(10))) << rig.world.log.all();
  EXPECT_EQ(manager->parse_devices(Json::array({31415})).size(), 1u);
  EXPECT_TRUE(sizes->forgotten().empty());

  dialer->stop();
  ASSERT_TRUE(test::eventually([&] { return manager->rzDevices().empty(); }));
  EXPECT_FALSE(device->isConnected());
  // The part sizes keep nothing of an instrument that has gone.
  EXPECT_EQ(sizes->forgotten(), std::vector<std::string>{"31415"});
  auto latest = rig.world.sink->latest("31415");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->header()["status"], "disconnected");
}

TEST_F(TcpFixture, FailedIdentificationLeavesNothingBehind) {
  start();
  auto mute = std::make_shared<sim::Instrument>();
  mute->misbehave({sim::Misbehaviour::Kind::WrongGroup, "#1,U"});
  sim::TcpDialer dialer(mute, port);
  ASSERT_TRUE(test::eventually([&] { return rig.world.log.count_containing("creating device ") == 1; }));
  EXPECT_TRUE(rig.world.registry.empty());
  EXPECT_TRUE(manager->docks().empty());
  EXPECT_TRUE(rig.dav->devices().empty());
  bool found = false;
  for (const auto& line : rig.world.log.texts(Level::Error))
    found |= line == "creating device  Failed to get dev type";
  EXPECT_TRUE(found);
}

TEST(ManagerDoors, DockingStationLinkGoesToDocksNotTheRegistry) {
  test::ManagerRig rig;
  DeviceCommunication manager(rig.settings());
  auto station = std::make_shared<sim::DockStation>();
  auto c = test::polled_config("2024");
  station->dock(1, std::make_shared<sim::Instrument>(c));
  manager.handleNewDeviceInterface(std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{3, 4, std::nullopt}));
  ASSERT_EQ(manager.docks().size(), 1u) << rig.world.log.all();
  auto dock = manager.docks().front();
  EXPECT_TRUE(dock->newDevicehandler);
  EXPECT_TRUE(dock->removedDeviceHandler);
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Dock detected"));
  // Its instrument arrives through the manager's door and is served.
  ASSERT_TRUE(test::eventually([&] { return manager.rzDevices().size() == 1; }));
  EXPECT_EQ(manager.rzDevices().front()->serial(), "2024");
  EXPECT_TRUE(test::eventually([&] { return rig.dav->devices().size() == 1; }));
  for (const auto& e : rig.world.registry.get_devices()) EXPECT_FALSE(std::dynamic_pointer_cast<Dock>(e));
  // It leaves the station: removed through the manager.
  station->undock(1);
  ASSERT_TRUE(test::eventually([&] { return manager.rzDevices().empty(); }, std::chrono::seconds(30)));
  dock->disconnected();
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(ManagerDoors, StationThatEndedMakesRoomForItsReturn) {
  test::ManagerRig rig;
  DeviceCommunication manager(rig.settings());
  auto station = std::make_shared<sim::DockStation>();
  auto first = std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{3, 4, std::nullopt});
  manager.handleNewDeviceInterface(first);
  ASSERT_EQ(manager.docks().size(), 1u);
  auto old = manager.docks().front();
  first->unplug();
  ASSERT_TRUE(test::eventually([&] { return old->polling_ended(); }));
  manager.handleNewDeviceInterface(std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{3, 5, std::nullopt}));
  ASSERT_EQ(manager.docks().size(), 1u);
  EXPECT_NE(manager.docks().front(), old);
  manager.docks().front()->disconnected();
}

}  // namespace
}  // namespace quillon
