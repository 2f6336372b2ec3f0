// USB discovery over a table of fake devices and hot-plug events: start-up
// and arrival scans, endpoint choice, removal by bus and address.
#include <gtest/gtest.h>

#include "Device/ManagerTestSupport.h"
#include "sim/DockStation.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;
using test::FakeUsbDevice;

// Bus and address are what scans and removals go by; the serial number is only learnt by talking
// to the instrument behind the device.
std::shared_ptr<FakeUsbDevice> usb_instrument(int bus, int address, const std::string& serial) {
  auto d = std::make_shared<FakeUsbDevice>();
  d->bus_ = bus;
  d->address_ = address;
  d->instrument = std::make_shared<sim::Instrument>(test::polled_config(serial));
  return d;
}

// The vendor as hexadecimal text without a prefix: 1fc9 is 8137 in decimal, the form used in the
// polling test below.
const UsbHotplugMonitor::Properties kOurs = {{"ID_VENDOR_ID", "1fc9"}, {"ID_MODEL_ID", "0001"}};

struct UsbFixture : ::testing::Test {
  test::ManagerRig rig;
  std::unique_ptr<DeviceCommunication> manager;
  void start(const std::string& system = "linux") {
    auto s = rig.settings(system);
    s.startDiscovery = true;
    manager = std::make_unique<DeviceCommunication>(s);
    // The start-up scan runs beside the constructor. Joining it here lets the tests read lists and
    // counters without waiting, and keeps it from mixing with the devices they set next.
    manager->join_startup_scan();
  }
  std::vector<std::string> serials() {
    std::vector<std::string> out;
    for (const auto& d : manager->rzDevices()) out.push_back(d->serial());
    return out;
  }
  // The rig settles while the manager still exists. A test that never calls start leaves the
  // pointer null, and resetting that is harmless.
  void TearDown() override {
    rig.settle();
    manager.reset();
  }
};

TEST_F(UsbFixture, StartUpScanTakesUpEveryInstrumentInOrder) {
  rig.usb->set({usb_instrument(1, 4, "111"), usb_instrument(1, 9, "222")});
  start();
  // The fake remembers the vendor it was asked for, which shows that the scan does not go through
  // foreign devices.
  EXPECT_EQ(rig.usb->lastVendor, kInstrumentUsbVendorId);
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Detected 2 devices"));
  EXPECT_EQ(rig.world.log.count_containing("Device connected"), 2);
  EXPECT_EQ(serials(), std::vector<std::string>({"111", "222"}));
  EXPECT_EQ(manager->dev_nodes().size(), 2u);
  // A scan with everything known sets nothing up but still reports the count.
  rig.world.log.clear();
  manager->update_usb_devices();
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Updating USB devices using Linux-specific method"));
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Detected 2 devices"));
  EXPECT_EQ(rig.world.log.count_containing("Device connected"), 0);
  EXPECT_EQ(manager->rzDevices().size(), 2u);
}

TEST_F(UsbFixture, SameAddressOnTwoBusesAreTwoDevices) {
  rig.usb->set({usb_instrument(1, 5, "111"), usb_instrument(2, 5, "222")});
  start();
  ASSERT_EQ(serials(), std::vector<std::string>({"111", "222"}));
  // The path carries bus and address with three digits each: 002/005 is bus 2, address 5. Going by
  // the address alone would hit the instrument on bus 1 too.
  rig.hotplug->unplug("/dev/bus/usb/002/005", kOurs);
  EXPECT_EQ(serials(), std::vector<std::string>({"111"}));
  ASSERT_EQ(manager->dev_nodes().size(), 1u);
  EXPECT_EQ(manager->dev_nodes()[0].bus, 1);
}

TEST_F(UsbFixture, ArrivalScansOnlyForTheInstrumentVendor) {
  start();
  // Taken after the start-up scan, which has already enumerated, so only later scans make a
  // difference.
  const int before = rig.usb->enumerations;
  rig.usb->set({usb_instrument(1, 7, "333")});
  // The instrument is already in the table, yet an event from another vendor must not lead to a
  // scan that would find it. There is no model id in the properties, so the log line has a gap in
  // its place.
  rig.hotplug->plug("/dev/bus/usb/001/007", {{"ID_VENDOR_ID", "046d"}});
  EXPECT_EQ(rig.usb->enumerations, before);
  EXPECT_TRUE(rig.world.log.has(Level::Warning, "USB device connected: model id -  ({'ID_VENDOR_ID': '046d'})"));
  rig.hotplug->plug("/dev/bus/usb/001/007", kOurs);
  EXPECT_EQ(serials(), std::vector<std::string>({"333"}));
  // A second instrument: the first is passed over, the second taken up.
  rig.usb->set({usb_instrument(1, 7, "333"), usb_instrument(1, 8, "444")});
  rig.hotplug->plug("/dev/bus/usb/001/008", kOurs);
  EXPECT_EQ(serials(), std::vector<std::string>({"333", "444"}));
  // One line for each instrument. A third would mean that 333 had been set up again during the
  // second scan.
  EXPECT_EQ(rig.world.log.count_containing("Device connected"), 2);
}

TEST_F(UsbFixture, ArrivalBeforeTheDeviceNodeIsReady) {
  start();
  auto late = usb_instrument(3, 2, "555");
  // The first two attempts to open fail and the third succeeds, so opens ends at 3. All of it
  // happens within the single plug event; no second event is needed.
  late->openFailures = 2;
  rig.usb->set({late});
  rig.hotplug->plug("/dev/bus/usb/003/002", kOurs);
  EXPECT_EQ(late->opens, 3);
  EXPECT_EQ(serials(), std::vector<std::string>({"555"}));
}

TEST_F(UsbFixture, DeviceWithoutAnEndpointIsSkippedAndTheScanGoesOn) {
  struct Case {
    std::vector<std::uint8_t> endpoints;
    bool interface;
  };
  // Bit 0x80 of an endpoint address marks the direction towards the host. So the cases are two
  // inputs without an output, two outputs without an input, no endpoints, and a usable pair on a
  // device without an interface.
  const std::vector<Case> cases = {{{0x81, 0x82}, true}, {{0x01, 0x02}, true}, {{}, true}, {{0x01, 0x81}, false}};
  for (const auto& c : cases) {
    test::ManagerRig local;
    auto broken = usb_instrument(1, 2, "666");
    broken->endpoints = c.endpoints;
    broken->hasInterface = c.interface;
    local.usb->set({broken, usb_instrument(1, 3, "777")});
    auto s = local.settings();
    DeviceCommunication m(s);
    m.update_usb_devices();
    auto devices = m.rzDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->serial(), "777");
    // The endpoints are judged before anything is opened, so the unusable device is never touched.
    EXPECT_EQ(broken->opens, 0);
    // Known now: the next scan passes over it.
    EXPECT_EQ(m.dev_nodes().size(), 2u);
    m.update_usb_devices();
    EXPECT_EQ(broken->opens, 0);
    local.settle();
  }
}

// Differs from a missing endpoint: the unreadable configuration ends the whole scan, so the
// healthy second device is not reached either. Neither is remembered as known, which is what lets
// the next scan take up both.
TEST_F(UsbFixture, UnreadableConfigurationEndsTheScanAndIsTriedAgain) {
  auto first = usb_instrument(1, 2, "888");
  first->configUnreadable = true;
  rig.usb->set({first, usb_instrument(1, 3, "999")});
  start();
  EXPECT_EQ(rig.world.log.count_containing("USB start-up scan"), 1);
  EXPECT_TRUE(manager->rzDevices().empty());
  EXPECT_TRUE(manager->dev_nodes().empty());
  first->configUnreadable = false;
  manager->update_usb_devices();
  EXPECT_EQ(serials(), std::vector<std::string>({"888", "999"}));
}

TEST_F(UsbFixture, UnplugRemovesOnlyTheUsbInstrument) {
  start();
  // Both go straight into the registry without a USB position, so an unplug has nothing to match
  // them by.
  rig.world.registry.add_device(test::sim_device(rig.world, "1001"));  // serial-like link
  rig.world.registry.add_device(test::sim_device(rig.world, "1002"));  // TCP-like link
  rig.usb->set({usb_instrument(1, 7, "1003")});
  manager->update_usb_devices();
  ASSERT_EQ(rig.world.registry.size(), 3u);
  // The USB instrument was added last, so it is at the back. The pointer keeps it alive for the
  // check that it was disconnected and not merely taken off the list.
  auto usbDevice = manager->rzDevices().back();
  rig.hotplug->unplug("/dev/bus/usb/001/007", kOurs);
  EXPECT_EQ(serials(), std::vector<std::string>({"1001", "1002"}));
  EXPECT_FALSE(usbDevice->isConnected());
  EXPECT_TRUE(manager->dev_nodes().empty());
  // The properties are listed sorted by key, the model before the vendor, although kOurs names the
  // vendor first.
  EXPECT_TRUE(rig.world.log.has(Level::Info, "USB device disconnected: model id - ({'ID_MODEL_ID': '0001', 'ID_VENDOR_ID': '1fc9'})"));
}

TEST_F(UsbFixture, UnplugOfUnknownAddressIsLogged) {
  start();
  // A proper path that no device has, a path whose address is not a number, and text that is no
  // path. Each is logged once, and none may let an exception out of the event.
  for (const std::string id : {"/dev/bus/usb/001/042", "/dev/bus/usb/001/abc", "nonsense"}) {
    rig.world.log.clear();
    rig.hotplug->unplug(id, kOurs);
    EXPECT_EQ(rig.world.log.count_containing("Disconnecting usb device "), 1) << id;
  }
}

TEST_F(UsbFixture, UnpluggedDockingStationTakesItsInstrumentsAlong) {
  start();
  auto station = std::make_shared<sim::DockStation>();
  station->dock(0, std::make_shared<sim::Instrument>(test::polled_config("4001")));
  station->dock(3, std::make_shared<sim::Instrument>(test::polled_config("4002")));
  rig.world.registry.add_device(test::sim_device(rig.world, "4003"));
  // The link stands for bus 2, address 11, which is what ties the docked instruments to the path
  // 002/011 below.
  manager->handleNewDeviceInterface(std::make_shared<sim::DockStationLink>(station, UsbDeviceRef{2, 11, std::nullopt}));
  // The docked instruments turn up some time after the call, so they are waited for: two from the
  // station plus 4003.
  ASSERT_TRUE(test::eventually([&] { return manager->rzDevices().size() == 3; }));
  rig.hotplug->unplug("/dev/bus/usb/002/011", kOurs);
  EXPECT_EQ(serials(), std::vector<std::string>({"4003"}));
  // The station itself is not touched by the removal.
  EXPECT_EQ(manager->docks().size(), 1u);
  manager->docks().front()->disconnected();
}

TEST_F(UsbFixture, MacOsMatchesDecimalVendorAndRebuildsKnownDevices) {
  rig.usb->set({usb_instrument(1, 2, "5001"), usb_instrument(1, 3, "5002")});
  start("darwin");
  EXPECT_EQ(serials(), std::vector<std::string>({"5001", "5002"}));
  EXPECT_EQ(rig.world.log.count_containing("macOS: Bundled libusb not found at "), 1);
  // The same vendor id, but as decimal text, unlike the hexadecimal form in kOurs.
  const UsbHotplugMonitor::Properties decimalVendor = {{"ID_VENDOR_ID", std::to_string(kInstrumentUsbVendorId)}};
  auto untaken = usb_instrument(1, 9, "5003");
  untaken->endpoints = {0x81};  // never taken up, still counts as present
  rig.usb->set({usb_instrument(1, 3, "5002"), untaken});
  // The id names neither bus nor address, so the manager has to find out what is gone from the
  // devices still present. 5001 is no longer among them and is removed, while 5002 stays.
  rig.hotplug->unplug("whatever", decimalVendor);
  EXPECT_EQ(serials(), std::vector<std::string>({"5002"}));
  const auto nodes = manager->dev_nodes();
  // The known devices are rebuilt from what is present, in that order: address 3, then 9. Address
  // 2 has dropped out.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].address, 3);
  EXPECT_EQ(nodes[1].address, 9);
  // Arrival in decimal form triggers the default scan.
  rig.usb->set({usb_instrument(1, 3, "5002"), usb_instrument(1, 4, "5004")});
  rig.hotplug->plug("whatever", decimalVendor);
  // 5002 was known and is passed over; only address 4 is new.
  EXPECT_EQ(serials(), std::vector<std::string>({"5002", "5004"}));
}

TEST_F(UsbFixture, NoUsbLibraryAtAll) {
  // A device is in the table all the same, so an empty instrument list shows that the missing
  // library stopped the scan.
  rig.usb->available_ = false;
  rig.usb->set({usb_instrument(1, 2, "6001")});
  start("freebsd");
  EXPECT_TRUE(rig.world.log.has(Level::Error,
                                "FATAL: No USB backend could be found. Please ensure libusb is installed or properly bundled."));
  EXPECT_TRUE(manager->rzDevices().empty());
  // Unplugs on such a system remove nothing.
  rig.hotplug->unplug("/dev/bus/usb/001/002", kOurs);
  EXPECT_EQ(rig.world.log.count_containing("Disconnecting"), 0);
}

}  // namespace
}  // namespace quillon

#include "Device/discovery/PollingUsbMonitor.h"

namespace quillon {
namespace {

TEST(PollingMonitor, ReportsChangesAfterTheFirstListing) {
  std::set<std::string> present = {"1-2"};
  std::vector<std::string> events;
  // The listing reads present by reference, so changing the set changes what the next poll sees.
  // With an hour between polls, the monitor's own timer does not interfere with the calls made by
  // hand.
  PollingUsbMonitor monitor([&] { return present; }, {{"ID_VENDOR_ID", "8137"}}, std::chrono::hours(1));
  monitor.start([&](const std::string& id, const UsbHotplugMonitor::Properties& p) {
    events.push_back("+" + id + " " + p.at("ID_VENDOR_ID"));
  }, [&](const std::string& id, const UsbHotplugMonitor::Properties&) { events.push_back("-" + id); });
  monitor.stop();  // the thread's own first listing primed it
  // Changed only after stop, when the monitor's thread no longer reads the set.
  present = {"1-3", "2-2"};
  monitor.poll_once();
  present = {"2-2"};
  monitor.poll_once();
  // Against the first listing, 1-2, the first poll finds 1-3 and 2-2 new and 1-2 gone, and reports
  // arrivals before departures. The second poll only misses 1-3. The device present from the
  // beginning never gets a "+".
  EXPECT_EQ(events, std::vector<std::string>({"+1-3 8137", "+2-2 8137", "-1-2", "-1-3"}));
}

TEST(PollingMonitor, DrivesTheManagerOnASystemWithoutUdev) {
  test::ManagerRig rig;
  auto s = rig.settings("darwin");
  auto monitor = std::make_shared<PollingUsbMonitor>(
      [&] {
        std::set<std::string> ids;
        for (const auto& d : rig.usb->enumerate(kInstrumentUsbVendorId))
          ids.insert(std::to_string(d->bus()) + "-" + std::to_string(d->address()));
        return ids;
      },
      UsbHotplugMonitor::Properties{{"ID_VENDOR_ID", std::to_string(kInstrumentUsbVendorId)}}, std::chrono::hours(1));
  // The manager starts the monitor itself and hangs its own handlers on it, so the polls below run
  // through the same path as real events.
  s.hotplug = monitor;
  s.startDiscovery = true;
  DeviceCommunication manager(s);
  manager.join_startup_scan();
  // Stopped once the manager has started it and before the table changes: the first, empty listing
  // is the baseline, and from here on only poll_once looks at the devices.
  monitor->stop();
  rig.usb->set({usb_instrument(1, 6, "6101")});
  // Finds "1-6" new and reports it, and the manager's scan then takes up 6101 before the call
  // returns.
  monitor->poll_once();
  ASSERT_EQ(manager.rzDevices().size(), 1u);
  rig.usb->set({});
  // With the table empty, "1-6" is reported as gone. The id is no device path, so the removal
  // again rests on what is still present.
  monitor->poll_once();
  EXPECT_TRUE(manager.rzDevices().empty());
  rig.settle();
}

}  // namespace
}  // namespace quillon
