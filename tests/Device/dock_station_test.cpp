// The docking station: its serial, the listing, docked instruments arriving
// and leaving across passes, and the station going away.
#include <gtest/gtest.h>

#include "Device/ManagerTestSupport.h"
#include "Device/stations/Dock.h"
#include "sim/DockStation.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

TEST(DockListing, DockedSerialsFromTheListingReply) {
  struct Case {
    std::string reply;
    std::vector<std::string> serials;
  };
  const std::vector<Case> cases = {
      {"#7,UL,1234,0,5678;", {"1234", "5678"}},
      {"#7,UL,0,0,0,0;", {}},
      {"#7,UL,0012,0,0,99;", {"0012", "99"}},
      {"#7,UL;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Dock::docked_serials(c.reply), c.serials) << c.reply;
}

struct DockFixture : ::testing::Test {
  test::ManagerWorld world;
  std::shared_ptr<sim::DockStation> station = std::make_shared<sim::DockStation>();
  std::shared_ptr<sim::DockStationLink> link =
      std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{1, 9, std::nullopt});
  std::vector<std::string> added, removed;

  DockSettings settings() {
    DockSettings s;
    s.registry = &world.registry;
    s.deviceServices = world.services();
    s.link.pause = [](std::chrono::milliseconds) {};
    s.querySleep = [](std::chrono::milliseconds) {};
    s.log = &world.log;
    return s;
  }
  std::shared_ptr<Dock> make_dock(double period = 4) {
    auto dock = std::make_shared<Dock>(link, period, settings());
    dock->newDevicehandler = [this](std::shared_ptr<Device> d) {
      added.push_back(d->serial());
      world.registry.add_device(d);
    };
    dock->removedDeviceHandler = [this](std::shared_ptr<Device> d) {
      removed.push_back(d->serial());
      world.registry.remove_device(*d);
    };
    return dock;
  }
  std::shared_ptr<sim::Instrument> instrument(const std::string& serial, const std::string& type = "410") {
    sim::InstrumentConfig c;
    c.serial = serial;
    c.type = type;
    c.subtype = "2";
    return std::make_shared<sim::Instrument>(c);
  }
  ~DockFixture() override { world.registry.clear(); }
};

TEST_F(DockFixture, StationSerialLabelsItsLinkOrMinusOne) {
  auto dock = make_dock();
  EXPECT_EQ(dock->dockSerial(), "777001");
  EXPECT_EQ(dock->inter->logSerial(), "777001");
  EXPECT_EQ(dock->inter->logType(), "Dock");
  EXPECT_EQ(dock->period, 4);

  station->script("#1,N?;", "#9,X;");
  auto silent = make_dock();
  EXPECT_EQ(silent->dockSerial(), "-1");
  EXPECT_EQ(world.log.count_containing("getting dock serial"), 1);
}

TEST_F(DockFixture, InstrumentsArriveAndLeaveAcrossPasses) {
  station->dock(0, instrument("1234"));
  station->dock(2, instrument("5678", "870"));
  auto dock = make_dock();
  dock->poll_once();
  ASSERT_EQ(added, std::vector<std::string>({"1234", "5678"}));
  const auto devices = dock->dockedDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]->type(), "870");
  EXPECT_EQ(devices[1]->subtype(), "2");
  EXPECT_TRUE(devices[0]->shouldConnectNerida());
  EXPECT_TRUE(world.log.has(Level::Info, "Docked device type 410 subtype 2"));
  auto dev = usb_device_of(*devices[0]->connectionInterface());
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->same_device(UsbDeviceRef{1, 9, std::nullopt}));

  // A second pass with nothing changed creates nothing.
  dock->poll_once();
  EXPECT_EQ(added.size(), 2u);

  // Both leave at once: both handed over in one pass.
  station->undock(0);
  station->undock(2);
  dock->poll_once();
  EXPECT_EQ(removed, std::vector<std::string>({"1234", "5678"}));
  EXPECT_TRUE(dock->dockedDevices().empty());
  EXPECT_TRUE(world.registry.empty());
  EXPECT_EQ(world.log.count_containing("Docked device remove "), 2);
}

TEST_F(DockFixture, AlreadyRegisteredSerialIsNotCreatedAgain) {
  station->dock(1, instrument("4242"));
  auto other = std::make_shared<sim::DockStation>();
  other->dock(0, instrument("4242"));
  auto elsewhere = std::make_shared<sim::DockStationLink>(other, UsbDeviceRef{2, 9, std::nullopt});
  auto first = std::make_shared<Dock>(elsewhere, 4, settings());
  first->newDevicehandler = [this](std::shared_ptr<Device> d) { world.registry.add_device(d); };
  first->poll_once();
  ASSERT_EQ(world.registry.size(), 1u);
  world.log.clear();

  auto dock = make_dock();
  dock->poll_once();
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(world.log.count_containing("new docked serial"), 0);
}

TEST_F(DockFixture, FailedCreationIsRetriedNextPass) {
  auto shy = instrument("3333");
  shy->misbehave({sim::Misbehaviour::Kind::Silence, "#1,U", 10});
  station->dock(0, shy);
  auto dock = make_dock();
  dock->poll_once();
  EXPECT_TRUE(added.empty());
  EXPECT_TRUE(dock->dockedDevices().empty());
  EXPECT_EQ(world.log.count_containing("Creating docked device with serial 3333 failed"), 1);
  dock->poll_once();
  EXPECT_EQ(added, std::vector<std::string>({"3333"}));
}

TEST_F(DockFixture, ForeignListingReplyDrainsTheLink) {
  station->dock(0, instrument("1234"));
  station->script("#@0,7,UL;", "#9,?;");
  auto dock = make_dock();
  dock->poll_once();
  EXPECT_TRUE(added.empty());
  EXPECT_EQ(world.log.count_containing("Dock periodic"), 0);
  EXPECT_GE(world.log.count_containing("clearing queue"), 1);
}

TEST_F(DockFixture, StationGoneEndsPollingAndItsInstruments) {
  station->dock(0, instrument("1234"));
  station->dock(1, instrument("5678"));
  auto dock = make_dock(0.01);
  dock->startPeriodicDock();
  ASSERT_TRUE(test::eventually([&] { return dock->dockedDevices().size() == 2; }));
  const auto devices = dock->dockedDevices();
  link->unplug();
  ASSERT_TRUE(test::eventually([&] { return dock->polling_ended(); }));
  EXPECT_TRUE(dock->stopped());
  for (const auto& d : devices) EXPECT_FALSE(d->isConnected());
  EXPECT_TRUE(world.registry.empty());
  EXPECT_EQ(world.log.count_containing("Dock disconnected"), 1);
  EXPECT_TRUE(world.log.has(Level::Warning, "periodic dock check stopped"));
  EXPECT_EQ(dock->dockedDevices().size(), 2u);
}

}  // namespace
}  // namespace quillon
