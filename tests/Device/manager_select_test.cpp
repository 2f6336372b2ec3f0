// Selecting the devices a request names, the instrument list, and the
// manager's fields as built.
#include <gtest/gtest.h>

#include "Device/ManagerTestSupport.h"

namespace quillon {
namespace {

std::vector<std::string> serials(const std::vector<std::shared_ptr<disConnectable>>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (auto d = std::dynamic_pointer_cast<Device>(e)) out.push_back(d->serial());
    else out.push_back("meteo");
  }
  return out;
}

struct SelectFixture : ::testing::Test {
  test::ManagerRig rig;
  std::unique_ptr<DeviceCommunication> manager;
  void SetUp() override {
    manager = std::make_unique<DeviceCommunication>(rig.settings());
    for (const char* s : {"456", "789", "123", "0123"}) rig.world.registry.add_device(test::sim_device(rig.world, s));
    MeteoSettings none;
    none.findPort = [] { return std::optional<std::string>(); };
    none.log = &rig.world.log;
    rig.world.registry.add_device(std::make_shared<Meteo>(none));
  }
};

TEST_F(SelectFixture, ParseDevicesTable) {
  struct Case {
    const char* name;
    Json request;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> all = {"456", "789", "123", "0123", "meteo"};
  const std::vector<Case> cases = {
      {"null", nullptr, all},
      {"empty list", Json::array(), all},
      {"empty text", "", all},
      {"false", false, all},
      {"zero", 0, all},
      {"text and number, registry order", Json::array({"123", 456}), {"456", "123"}},
      {"same serial twice", Json::array({123, "123"}), {"123", "0123"}},
      {"leading zero text", Json::array({"0123"}), {"0123"}},
      {"number matches both", Json::array({123}), {"123", "0123"}},
      {"exact text only", Json::array({"123"}), {"123"}},
      {"duplicates", Json::array({"789", "789", 789}), {"789"}},
      {"unknown serials", Json::array({"999", 1}), {}},
      {"fraction, list, map", Json::array({123.5, Json::array({"123"}), {{"s", "123"}}}), {}},
      {"case and blanks count", Json::array({" 123", "123 "}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(serials(manager->parse_devices(c.request)), c.expected) << c.name;
  EXPECT_EQ(serials(manager->parse_devices()), all);
}

TEST_F(SelectFixture, WeatherStationNeverNamedAndNotAnInstrument) {
  auto meteo = rig.world.registry.entries_of<Meteo>().front();
  EXPECT_TRUE(manager->parse_devices(Json::array({meteo->serial(), "000000000", 0})).empty());
  const auto instruments = manager->rzDevices();
  ASSERT_EQ(instruments.size(), 4u);
  EXPECT_EQ(instruments[0]->serial(), "456");
}

TEST_F(SelectFixture, SelectionThatIsNotAListFails) {
  EXPECT_THROW(manager->parse_devices(123), std::invalid_argument);
  EXPECT_THROW(manager->parse_devices("123"), std::invalid_argument);
  rig.world.registry.clear();
  EXPECT_TRUE(manager->parse_devices(123).empty());
}

TEST_F(SelectFixture, ResultsAreCopies) {
  auto picked = manager->parse_devices();
  picked.clear();
  auto instruments = manager->rzDevices();
  instruments.clear();
  EXPECT_EQ(manager->parse_devices().size(), 5u);
}

TEST(ManagerFields, BuiltFromTheSettings) {
  struct Case {
    Json autoDownload;
    std::string folder;
  };
  // Without a usable path setting the store is "dav" in the data folder,
  // never the working directory.
  const std::vector<Case> cases = {{{{"path", "/store"}}, "/store"},
                                   {Json::object(), "/data/dav"},
                                   {nullptr, "/data/dav"},
                                   {{{"path", 5}}, "/data/dav"},
                                   {{{"path", ""}}, ""}};
  for (const auto& c : cases) {
    test::ManagerRig rig;
    if (c.autoDownload.is_null()) rig.app.erase("autoDownload");
    else rig.app["autoDownload"] = c.autoDownload;
    std::string gotFolder, gotDb;
    auto s = rig.settings();
    s.makeAutoDownloader = [&](const std::string& folder, const std::string& db, std::shared_ptr<PartSizeChooser> dsc) {
      gotFolder = folder;
      gotDb = db;
      EXPECT_TRUE(dsc);
      return rig.dav;
    };
    DeviceCommunication manager(s);
    EXPECT_EQ(gotFolder, c.folder);
    const bool notText = c.autoDownload.is_object() && c.autoDownload.contains("path") && !c.autoDownload["path"].is_string();
    EXPECT_EQ(rig.world.log.count_containing("the autoDownload path is not a text: 5"), notText ? 1 : 0);
    EXPECT_EQ(gotDb, "/data/database.db");
    EXPECT_TRUE(manager.dsc);
    EXPECT_EQ(manager.dav, rig.dav);
  }
}

TEST(ManagerFields, TcpServerOffStillTellsItsPort) {
  test::ManagerRig rig;
  rig.app["deviceTcpPort"] = 18888;
  auto s = rig.settings();
  s.startDiscovery = true;
  DeviceCommunication manager(s);
  manager.join_startup_scan();
  EXPECT_FALSE(manager.tcpmonitor->running());
  EXPECT_EQ(manager.tcp_port(), 18888);
  EXPECT_TRUE(rig.hotplug->started);
}

TEST(ManagerRemoval, UnregisteredDeviceIsLeftAlone) {
  test::ManagerRig rig;
  DeviceCommunication manager(rig.settings());
  auto stranger = test::sim_device(rig.world, "555");
  manager.removedDevice(*stranger);
  EXPECT_TRUE(stranger->isConnected());
  auto member = test::sim_device(rig.world, "556");
  rig.world.registry.add_device(member);
  manager.removedDevice(*member);
  EXPECT_FALSE(member->isConnected());
  EXPECT_TRUE(rig.world.registry.empty());
}

}  // namespace
}  // namespace quillon
