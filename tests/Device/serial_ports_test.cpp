// Serial ports arriving and leaving: instruments on a pseudo-terminal and
// the weather station's adapter, through the port monitor.
#include <gtest/gtest.h>

#include "Device/ManagerTestSupport.h"
#include "Measurement/Measurement.h"
#include "sim/PtyLink.h"
#include "sim/WeatherStation.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

// Text for a failed wait: one captured message per line, without those that contain "readWrite" or
// "->".
std::string dump(const test::CaptureLog& log) {
  std::string all;
  for (const auto& l : log.lines())
    if (l.second.find("readWrite") == std::string::npos && l.second.find("->") == std::string::npos) all += l.second + "\n";
  return all;
}

SerialPortRecord port(const std::string& device, std::optional<int> vid, std::optional<int> pid) {
  SerialPortRecord r;
  r.device = device;
  r.description = "test port";
  r.vid = vid;
  r.pid = pid;
  return r;
}

// The two factories act as counters, so each port must end in exactly one of them: 0x0403 with
// 0x6001 gives one station and no open, the other four cases give no station and one open. A pair
// with one wrong or missing id counts as an ordinary serial port. The rig is new for each case, so
// nothing carries over.
TEST(SerialPorts, OnlyBothAdapterIdsMeanTheWeatherStation) {
  struct Case {
    std::optional<int> vid, pid;
    bool weather;
  };
  const std::vector<Case> cases = {{0x0403, 0x6001, true},
                                   {0x0403, 0x6002, false},
                                   {0x0404, 0x6001, false},
                                   {std::nullopt, std::nullopt, false},
                                   {0x0403, std::nullopt, false}};
  for (const auto& c : cases) {
    test::ManagerRig rig;
    int stations = 0, opens = 0;
    auto s = rig.settings();
    s.makeMeteo = [&] {
      ++stations;
      MeteoSettings none;
      // With no port to find, the station comes out invalid. That is why the registry is expected
      // to be empty even in the weather case.
      none.findPort = [] { return std::optional<std::string>(); };
      none.log = &rig.world.log;
      return std::make_shared<Meteo>(none);
    };
    // Counts first, then throws, so the attempt is seen although no link results. The exception
    // has to be caught inside onSerialConnected and its text end up in the error line checked
    // below.
    s.openSerial = [&](const std::string&) -> std::shared_ptr<ConnectionInterface> {
      ++opens;
      throw std::runtime_error("no such port");
    };
    DeviceCommunication manager(s);
    manager.onSerialConnected(port("/dev/ttyUSB7", c.vid, c.pid));
    EXPECT_EQ(stations, c.weather ? 1 : 0);
    EXPECT_EQ(opens, c.weather ? 0 : 1);
    EXPECT_TRUE(rig.world.registry.empty());  // an invalid station is not registered
    if (!c.weather)
      EXPECT_TRUE(rig.world.log.has(Level::Error, "Error creating device for serial port /dev/ttyUSB7: no such port"));
  }
}

// One simulated instrument behind a pseudo-terminal. Members are initialised in the order they are
// declared, so the instrument has to stand before the terminal that is built from it.
struct PtyFixture : ::testing::Test {
  test::ManagerRig rig;
  std::unique_ptr<DeviceCommunication> manager;
  std::shared_ptr<sim::Instrument> instrument = std::make_shared<sim::Instrument>(test::polled_config("27182"));
  std::unique_ptr<sim::PtyLink> pty = std::make_unique<sim::PtyLink>(instrument);

  void build(DeviceManagerSettings s) { manager = std::make_unique<DeviceCommunication>(std::move(s)); }
  ~PtyFixture() override {
    // Members are destroyed in reverse order, which would take the terminal and the instrument
    // away before the manager that talks to them. Resetting the manager here makes it go first,
    // while the rig is still there to settle.
    manager.reset();
    rig.settle();
  }
};

TEST_F(PtyFixture, InstrumentArrivesAndLeavesWithItsPort) {
  auto s = rig.settings();
  s.startDiscovery = true;
  // Filled before the manager exists, so no lock is needed yet; later changes take ports_mutex.
  // The ids are not the adapter's pair, so the port is opened as an instrument.
  rig.ports = {port(pty->path(), 0x10c4, 0xea60)};
  build(s);
  ASSERT_TRUE(test::eventually([&] { return manager->serialDevices().size() == 1; }));
  // Kept beyond the removal: the test still reads its state afterwards, and as long as the old
  // object lives a new one cannot have the same address, which the last comparison relies on.
  auto device = manager->serialDevices().at(pty->path());
  EXPECT_EQ(device->serial(), "27182");
  EXPECT_EQ(device->type(), "410");
  EXPECT_EQ(device->subtype(), "1");
  EXPECT_TRUE(device->shouldConnectNerida());
  EXPECT_EQ(manager->rzDevices().size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return rig.dav->devices().size() == 1; }));
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Serial device connected: " + pty->path() + " (" + pty->path() + " - test port)"));

  {
    // The braces end the lock before the wait. Held any longer, it would block whoever needs the
    // same mutex to read the list.
    std::lock_guard lock(rig.ports_mutex);
    rig.ports.clear();
  }
  ASSERT_TRUE(test::eventually([&] { return manager->serialDevices().empty(); }));
  EXPECT_TRUE(manager->rzDevices().empty());
  EXPECT_FALSE(device->isConnected());
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Serial device disconnected: " + pty->path() + " (test port)"));

  // Back again: a new link and a new object (once the old one has let go of the terminal).
  ASSERT_TRUE(test::eventually([&] { return device->loopStopped(); }));
  {
    std::lock_guard lock(rig.ports_mutex);
    // Same path, now without ids: a port that reports none is still tried as an instrument.
    rig.ports = {port(pty->path(), std::nullopt, std::nullopt)};
  }
  ASSERT_TRUE(test::eventually([&] { return manager->serialDevices().size() == 1; }, std::chrono::seconds(8))) << dump(rig.world.log);
  EXPECT_NE(manager->serialDevices().at(pty->path()), device);
}

TEST_F(PtyFixture, RepliesThatAreNoTypeCodeAreRefused) {
  // Four ways to miss a type code: a question mark in its place, nothing at all, two fields
  // instead of one, and a well-formed answer to another query.
  for (const std::string reply : {"#1,U?;", "#1,U;", "#1,U410,5;", "#1,N27182;"}) {
    instrument->behave();
    sim::Misbehaviour rule{sim::Misbehaviour::Kind::Garbage, "#1,U"};
    // The rule's prefix "#1,U" picks out the type query, and this text is what comes back for it.
    rule.garbage = reply;
    instrument->misbehave(rule);
    // A rig and manager for each reply, so the empty registry and the error line belong to this
    // reply alone. The fixture's own manager stays null, and resetting it at the end does nothing.
    test::ManagerRig local;
    DeviceCommunication m(local.settings());
    m.onSerialConnected(port(pty->path(), std::nullopt, std::nullopt));
    EXPECT_TRUE(local.world.registry.empty()) << reply;
    EXPECT_TRUE(m.serialDevices().empty()) << reply;
    EXPECT_TRUE(local.world.log.has(Level::Error, "creating serial device")) << reply;
    // Its port leaving logs the line and nothing else.
    local.world.log.clear();
    m.onSerialDisconnected(port(pty->path(), std::nullopt, std::nullopt));
    // An exact count, hence the clear before it: the messages from the refused arrival would be
    // counted too.
    EXPECT_EQ(local.world.log.lines().size(), 1u);
  }
}

class ThrowingDownloader : public AutoDownloadRegistrar {
 public:
  void add_device(std::shared_ptr<Device> d) override {
    // Stored before the throw, so the list keeps the device alive and the test can look at it
    // after the manager has dropped it.
    refused.push_back(d);
    throw std::runtime_error("downloader refused");
  }
  std::vector<std::shared_ptr<Device>> refused;
};

// The downloader refuses a device that is already set up. The manager then has to undo everything:
// no registry entry, no serial device, a closed connection and an ended loop. The arrival is a
// direct call, so only the end of the loop has to be waited for.
TEST_F(PtyFixture, FailedAddAfterRegistrationLeavesNoOrphan) {
  auto s = rig.settings();
  auto downloader = std::make_shared<ThrowingDownloader>();
  s.makeAutoDownloader = [downloader](const std::string&, const std::string&, std::shared_ptr<PartSizeChooser>) {
    return downloader;
  };
  build(s);
  manager->onSerialConnected(port(pty->path(), std::nullopt, std::nullopt));
  EXPECT_TRUE(rig.world.log.has(Level::Error,
                                "Error creating device for serial port " + pty->path() + ": downloader refused"));
  EXPECT_TRUE(rig.world.registry.empty());
  EXPECT_TRUE(manager->serialDevices().empty());
  ASSERT_EQ(downloader->refused.size(), 1u);
  EXPECT_FALSE(downloader->refused[0]->isConnected());
  EXPECT_TRUE(test::eventually([&] { return downloader->refused[0]->loopStopped(); }));
}

TEST(SerialWeather, StationOnItsAdapterPortComesAndGoes) {
  test::ManagerRig rig;
  sim::WeatherStation station;
  test::TempDir dir;
  auto s = rig.settings();
  s.startDiscovery = true;
  // Holds the station by reference. The manager is declared after the station and the directory,
  // so it is destroyed before either of them.
  s.meteo.findPort = [&] { return std::optional<std::string>(station.path()); };
  s.meteo.readTimeout = std::chrono::milliseconds(100);
  s.meteo.logFile = (dir.path() / "meteo.rzn").string();
  rig.ports = {port(station.path(), 0x0403, 0x6001)};
  DeviceCommunication manager(s);
  ASSERT_TRUE(test::eventually([&] { return rig.world.registry.size() == 1; }));
  auto meteo = rig.world.registry.entries_of<Meteo>().at(0);
  EXPECT_EQ(meteo->serial(), "0412");
  // The station is in the registry but in none of the instrument lists, nor is it handed to the
  // DAV side; parse_devices still counts it.
  EXPECT_TRUE(manager.serialDevices().empty());
  EXPECT_TRUE(manager.rzDevices().empty());
  EXPECT_TRUE(rig.dav->devices().empty());
  EXPECT_EQ(manager.parse_devices().size(), 1u);

  station.send_report({"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "0", "0"});
  ASSERT_TRUE(test::eventually([&] { return !rig.world.sink->records().empty(); }));
  EXPECT_EQ(rig.world.sink->records().back()->header()["status"], "ok");

  // A second station object on the registry: both go with the adapter.
  MeteoSettings none;
  // This one has no port at all, so its removal cannot come from comparing its own port with the
  // one that left.
  none.findPort = [] { return std::optional<std::string>(); };
  auto second = std::make_shared<Meteo>(none);
  rig.world.registry.add_device(second);
  {
    std::lock_guard lock(rig.ports_mutex);
    rig.ports.clear();
  }
  ASSERT_TRUE(test::eventually([&] { return rig.world.registry.empty(); }, std::chrono::seconds(8))) << dump(rig.world.log);
  // The last record for this serial was "ok", so leaving must have added a new one. The pointer
  // taken earlier keeps the station alive until its reader is seen to end.
  EXPECT_EQ(rig.world.sink->latest("0412")->header()["status"], "disconnected");
  EXPECT_TRUE(test::eventually([&] { return meteo->reader_ended(); }));
}

}  // namespace
}  // namespace quillon
