// USB discovery through the maker's Windows library, on a fake function
// table: device lists, scans by device number, removals of instruments and
// docking stations.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Device/ManagerTestSupport.h"
#include "Device/links/VelmorLibrary.h"
#include "sim/DockStation.h"

namespace quillon {
namespace {

using Level = LoggerClass::Level;

// The library's state; its functions are plain C pointers, so it is global.
struct FakeVelmor {
  // WriteData, ReadData, GetDevicesList and ResetUSB lock this themselves, and it is not
  // recursive: a test that holds it must not call attach, detach or a pass of the manager.
  std::mutex m;
  // What GetDevicesList returns; the list test treats 0 as success and 7 as a failure.
  std::int32_t result = 0;
  std::int32_t count = -1;  // -1: the number of devices
  // Position in the device list to device number. Being a map, it can leave holes between
  // positions. A number is looked up in stations first, then in instruments.
  std::map<int, std::uint32_t> slots;
  std::map<std::uint32_t, std::shared_ptr<sim::Instrument>> instruments;
  std::map<std::uint32_t, std::shared_ptr<sim::DockStation>> stations;
  // Both are kept per device number between calls: command bytes that frame() has yet to use up,
  // and reply bytes not yet read.
  std::map<std::uint32_t, std::string> input, output;
  std::int32_t lastError = 0;
  std::vector<std::int32_t> resets;

  // Only slots decides whether a device is there, so a detached instrument stays in its map yet
  // can no longer be reached. The callers hold the mutex.
  bool present(std::uint32_t n) {
    for (auto& [slot, number] : slots)
      if (number == n) return true;
    return false;
  }
};
FakeVelmor* g = nullptr;

std::int32_t WriteData(const std::uint8_t* data, std::int32_t n, std::int32_t dev) {
  std::lock_guard lock(g->m);
  const auto number = static_cast<std::uint32_t>(dev);
  if (!g->present(number)) {
    g->lastError = -1004;
    return 1;
  }
  const std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  if (auto s = g->stations.find(number); s != g->stations.end()) {
    s->second->feed(bytes);
    return 0;
  }
  // A reference into the map, so bytes that frame() leaves behind meet those of the next write.
  auto& in = g->input[number];
  in += bytes;
  // A number listed in slots needs an entry in stations or instruments; with neither, at() throws
  // here.
  auto instrument = g->instruments.at(number);
  for (const auto& cmd : instrument->frame(in)) {
    auto plan = instrument->plan(cmd);
    // Replies are appended, so several commands in one write queue their answers in order. A
    // silent plan adds nothing to read.
    if (!plan.silent) g->output[number] += plan.reply;
  }
  return 0;
}

std::int32_t ReadData(std::uint8_t* buffer, std::int32_t size, std::int32_t* count, std::int32_t, std::int32_t dev) {
  std::lock_guard lock(g->m);
  const auto number = static_cast<std::uint32_t>(dev);
  if (!g->present(number)) {
    g->lastError = -1004;
    return 1;
  }
  std::string chunk;
  if (auto s = g->stations.find(number); s != g->stations.end()) {
    // A station hands out one packet per read, and an empty chunk when none is waiting.
    chunk = s->second->next_packet().value_or("");
  } else {
    // Takes at most size bytes and leaves the rest for the next read: a reply of 100 bytes read
    // with size 64 comes as 64, then 36.
    chunk = g->output[number].substr(0, static_cast<std::size_t>(size));
    g->output[number].erase(0, chunk.size());
  }
  std::memcpy(buffer, chunk.data(), chunk.size());
  *count = static_cast<std::int32_t>(chunk.size());
  // Nothing to read is still a success, with a count of 0; only an absent device makes the read
  // fail.
  return 0;
}

std::int32_t GetExtendedError() { return g->lastError; }

std::int32_t GetDevicesList(std::uint32_t* list, std::uint32_t capacity, std::int32_t* count) {
  std::lock_guard lock(g->m);
  EXPECT_EQ(capacity, 127u);
  // Writes only the occupied positions; the others keep what the caller put there.
  for (auto& [slot, number] : g->slots) list[slot] = number;
  *count = g->count >= 0 ? g->count : static_cast<std::int32_t>(g->slots.size());
  // The count has been filled in by now even when the result is a failure, which the test of the
  // log order relies on.
  return g->result;
}

std::int32_t ResetUSB(std::int32_t dev) {
  std::lock_guard lock(g->m);
  g->resets.push_back(dev);
  return 0;
}

struct WindowsFixture : ::testing::Test {
  FakeVelmor state;
  test::ManagerRig rig;
  std::unique_ptr<DeviceCommunication> manager;
  int loads = 0;
  std::string loadedFrom;

  WindowsFixture() { g = &state; }
  // The manager goes while g still points at the state, because its calls into the library go
  // through g. Clearing g first would leave such a call with a null pointer.
  ~WindowsFixture() override {
    rig.settle();
    manager.reset();
    g = nullptr;
  }

  // The open callback captures the fixture, so nothing that may still load the library can outlive
  // it. Each load makes a new table, but all tables work on the one state behind g.
  VelmorPlatform platform(const std::string& system = "windows") {
    VelmorPlatform p;
    p.system = system;
    p.assets = "/assets";
    p.architecture = "x64";
    p.open = [this](const std::filesystem::path& path) {
      ++loads;
      loadedFrom = path.string();
      auto fns = std::make_shared<VelmorFunctions>();
      fns->WriteData = WriteData;
      fns->ReadData = ReadData;
      fns->GetExtendedError = GetExtendedError;
      fns->GetDevicesList = GetDevicesList;
      fns->ResetUSB = ResetUSB;
      return std::shared_ptr<const VelmorFunctions>(fns);
    };
    return p;
  }
  void start() {
    auto s = rig.settings("windows");
    s.windows = platform();
    // One polling round each: every library read sizes a large buffer.
    s.deviceServices.interval = 3600;
    // Copied after the interval is set; an earlier copy would leave the dock's settings with the
    // old interval.
    s.dock.deviceServices = s.deviceServices;
    manager = std::make_unique<DeviceCommunication>(s);
  }
  void attach(int slot, std::uint32_t number, const std::string& serial) {
    std::lock_guard lock(state.m);
    state.slots[slot] = number;
    state.instruments[number] = std::make_shared<sim::Instrument>(test::polled_config(serial));
  }
  // Erases the slot alone. erase() returns the next iterator, so the loop goes on without touching
  // the erased one.
  void detach(std::uint32_t number) {
    std::lock_guard lock(state.m);
    for (auto it = state.slots.begin(); it != state.slots.end();)
      it = it->second == number ? state.slots.erase(it) : std::next(it);
  }
  std::vector<std::string> serials() {
    std::vector<std::string> out;
    for (const auto& d : manager->rzDevices()) out.push_back(d->serial());
    return out;
  }
  std::vector<std::uint32_t> numbers() {
    std::vector<std::uint32_t> out;
    // A node without a device number shows up as 0 and fails the comparison instead of throwing.
    for (const auto& n : manager->dev_nodes()) out.push_back(n.device_number.value_or(0));
    return out;
  }
};

TEST_F(WindowsFixture, DeviceListTakesEveryNonZeroSlot) {
  struct Case {
    std::map<int, std::uint32_t> slots;
    std::int32_t count;
    std::vector<std::uint32_t> expected;
  };
  // The reported count is deliberately wrong in two cases: 2 for a single device, and 0 for two
  // devices that must still be found. The result follows list positions, so 4 at position 1 comes
  // before 9 at 127.
  const std::vector<Case> cases = {{{{0, 11}, {5, 12}}, 2, {11, 12}},
                                   {{{3, 7}}, 2, {7}},
                                   {{{127, 9}, {1, 4}}, 0, {4, 9}},
                                   {{}, 0, {}}};
  for (const auto& c : cases) {
    state.slots = c.slots;
    state.count = c.count;
    const auto lib = loadLib(platform(), rig.world.log);
    EXPECT_EQ(getDeviceList(*lib, "windows", rig.world.log), c.expected);
  }
  EXPECT_EQ(loadedFrom, "/assets/x64/Velmor.dll");
  EXPECT_TRUE(rig.world.log.has(Level::Info, "Loading DLL for x64 architecture from: /assets/x64/Velmor.dll"));
}

TEST_F(WindowsFixture, ListFailureLogsCountThenCode) {
  state.result = 7;
  state.count = 2;
  const auto lib = loadLib(platform(), rig.world.log);
  try {
    getDeviceList(*lib, "windows", rig.world.log);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to get device list with code 7");
  }
  const auto lines = rig.world.log.lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.second);
  auto count = std::find(texts.begin(), texts.end(), "Getting device count: 2");
  auto code = std::find(texts.begin(), texts.end(), "Failed to get device count, error code: 7");
  // Both lines must be found before they are compared: if the code line were missing, its iterator
  // would be end() and the order check would pass.
  ASSERT_NE(count, texts.end());
  ASSERT_NE(code, texts.end());
  EXPECT_LT(count, code);
}

TEST_F(WindowsFixture, OffWindowsTheLibraryIsRefused) {
  EXPECT_THROW(loadLib(platform("linux"), rig.world.log), std::runtime_error);
  EXPECT_TRUE(rig.world.log.has(Level::Error, "Windows-specific library loading called on non-Windows platform"));
  VelmorFunctions none;
  // The table is default-made, so the refusal has to come from the system name before any function
  // is called.
  EXPECT_THROW(getDeviceList(none, "linux", rig.world.log), std::runtime_error);
  // The refusal comes before the open callback, so nothing was loaded.
  EXPECT_EQ(loads, 0);
  test::ManagerRig linux;
  DeviceCommunication m(linux.settings("linux"));
  // Unlike the two calls above, the manager's own pass logs the error and does not throw.
  m._update_usb_devices_windows();
  EXPECT_TRUE(linux.world.log.has(Level::Error, "Windows-specific USB device detection called on non-Windows platform"));
}

TEST_F(WindowsFixture, LibraryThatCannotBeLoadedEndsThePass) {
  auto s = rig.settings("windows");
  auto p = platform();
  // The loader logs this message itself, then the pass logs its own more general one;
  // update_usb_devices lets no exception out.
  p.open = [](const std::filesystem::path&) -> std::shared_ptr<const VelmorFunctions> {
    throw std::runtime_error("The specified module could not be found");
  };
  s.windows = p;
  DeviceCommunication m(s);
  m.update_usb_devices();
  EXPECT_TRUE(rig.world.log.has(Level::Error, "Failed to load USB library: The specified module could not be found"));
  EXPECT_TRUE(rig.world.log.has(Level::Error, "Error in Windows USB device update: Error loading usb dll"));
  // Without an architecture the pass must also end in one logged error. The log is cleared first
  // so that the first manager's error is not counted.
  p.architecture.reset();
  s.windows = p;
  DeviceCommunication noArch(s);
  rig.world.log.clear();
  noArch.update_usb_devices();
  EXPECT_EQ(rig.world.log.count_containing("Error in Windows USB device update: "), 1);
}

TEST_F(WindowsFixture, ScanOpensEachNumberOnce) {
  attach(0, 11, "7001");
  attach(4, 12, "7002");
  start();
  manager->update_usb_devices();
  EXPECT_EQ(serials(), std::vector<std::string>({"7001", "7002"}));
  EXPECT_EQ(numbers(), std::vector<std::uint32_t>({11, 12}));
  manager->update_usb_devices();
  // Still two after the second scan: numbers already known are not opened again.
  EXPECT_EQ(rig.world.log.count_containing("Initializing device "), 2);
  EXPECT_EQ(manager->rzDevices().size(), 2u);
  auto dev = usb_device_of(*manager->rzDevices()[0]->connectionInterface());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->device_number, 11u);
}

TEST_F(WindowsFixture, RemovalPassDropsWhatVanished) {
  attach(0, 11, "7001");
  attach(1, 12, "7002");
  attach(2, 13, "7003");
  {
    std::lock_guard lock(state.m);
    // Number 20 has a station and no instrument, so reads and writes for it take the station
    // branch.
    state.slots[3] = 20;
    auto station = std::make_shared<sim::DockStation>();
    station->dock(0, std::make_shared<sim::Instrument>(test::polled_config("8001")));
    station->dock(1, std::make_shared<sim::Instrument>(test::polled_config("8002")));
    state.stations[20] = station;
  }
  start();
  rig.world.registry.add_device(test::sim_device(rig.world, "9001"));  // a serial or TCP instrument
  manager->update_usb_devices();
  ASSERT_EQ(manager->docks().size(), 1u);
  // Three attached instruments, two in the dock and the one added by hand make six. The docked
  // ones may appear after the scan returns, hence the wait.
  ASSERT_TRUE(test::eventually([&] { return manager->rzDevices().size() == 6; }));

  // Nothing vanished: nothing changes, one load per known number.
  loads = 0;
  // The event carries no device number, so the pass has to check each known one: 11, 12, 13 and
  // 20, which makes four loads.
  manager->_on_usb_disconnect("USB\\VID_1FC9", {{"ID_VENDOR_ID", "1fc9"}});
  EXPECT_EQ(loads, 4);
  EXPECT_EQ(manager->rzDevices().size(), 6u);

  // The station and two instruments vanish together: one pass drops them all.
  auto dock = manager->docks().front();
  detach(20);
  detach(11);
  detach(13);
  manager->_on_usb_disconnect("USB\\VID_1FC9", {{"ID_VENDOR_ID", "1fc9"}});
  // The copy taken before the pass keeps the dock alive, so its state can be read after the
  // manager has dropped it.
  EXPECT_TRUE(dock->stopped());
  EXPECT_TRUE(manager->docks().empty());
  // 8001 and 8002 went with their station. 9001 has no device number and is left alone; it comes
  // first because it was added before the scan.
  EXPECT_EQ(serials(), std::vector<std::string>({"9001", "7002"}));
  EXPECT_EQ(numbers(), std::vector<std::uint32_t>({12}));
  EXPECT_EQ(rig.world.log.count_containing("Dock disconnected"), 1);
}

}  // namespace
}  // namespace quillon
