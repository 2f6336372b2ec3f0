#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/links/FakeConnection.h"
#include "Device/protocol/RZ870ConnectionHelper.h"
#include "core/RequestErrors.h"

namespace quillon {
namespace {

using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

// Three serial queries: the base protocol object, identification, the model's object.
Strings identified(const std::string& serial, Strings more = {}) {
  Strings script(3, "#1,N" + serial + ";");
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

std::shared_ptr<Device> make_device(DeviceWorld& world, std::shared_ptr<ConnectionInterface> link,
                                    const std::string& type = "870", const std::string& subtype = "1",
                                    bool nerida = true) {
  return std::make_shared<Device>(std::move(link), type, subtype, nerida, world.services());
}

TEST(DeviceObject, ConstructionIdentifiesPublishesAnEmptyRecordAndDoesNotRegister) {
  DeviceWorld world;
  auto link = std::make_shared<FakeConnection>(identified("12345"));
  auto device = make_device(world, link, "870", "2");

  EXPECT_EQ(device->serial(), "12345");
  EXPECT_EQ(device->info().serial, "12345");
  EXPECT_EQ(device->info().type, "870");
  EXPECT_EQ(device->info().subtype, "2");
  EXPECT_TRUE(device->info().firmware.empty());
  EXPECT_EQ(link->written_commands, Strings(3, "#1,N?;"));
  EXPECT_NE(dynamic_cast<RZ870ConnectionHelper*>(device->connection().get()), nullptr);
  EXPECT_EQ(device->connectionInterface()->logPrefix(), "Undefined 12345 870");
  EXPECT_EQ(device->connectionInterface()->wrapped(), link);
  EXPECT_EQ(device->connection()->connectionInterface, device->connectionInterface());
  EXPECT_EQ(device->connection()->logCondition, device->connectionInterface()->condition());

  auto latest = world.sink->latest("12345");
  ASSERT_NE(latest, nullptr);
  EXPECT_FALSE(latest->disconnected());
  EXPECT_EQ(latest->header().value("status", ""), "ok");
  EXPECT_TRUE(latest->get().results.value_or(std::vector<ValuePtr>{}).empty());
  EXPECT_EQ(world.registry.size(), 0u);
  EXPECT_TRUE(world.log.has(Level::Info, "Device 12345 initialized"));
  EXPECT_TRUE(device->isConnected());
  EXPECT_FALSE(device->loopStarted());
  EXPECT_EQ(device->neridaConnection(), nullptr);
  EXPECT_TRUE(device->shouldConnectNerida());
}

TEST(DeviceObject, UnknownTypeGetsTheBaseProtocolObjectOverTheLabelledLink) {
  DeviceWorld world;
  auto device = make_device(world, std::make_shared<FakeConnection>(identified("7")), "650");
  const connectionHelper& protocol = *device->connection();
  EXPECT_EQ(typeid(protocol), typeid(connectionHelper));
  EXPECT_EQ(device->connection()->connectionInterface, device->connectionInterface());
}

TEST(DeviceObject, FailedSerialQueriesAreRetriedOneSecondApart) {
  DeviceWorld world;
  // The base object's own read fails, then identification fails twice (a
  // reply of another group) before the instrument answers.
  auto link = std::make_shared<FakeConnection>(Strings{"#2;", "#2;", "#2;", "#1,N55;", "#1,N55;"});
  auto device = make_device(world, link);
  EXPECT_EQ(device->serial(), "55");
  EXPECT_EQ(world.pauses(), std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(1000)));
}

TEST(DeviceObject, IdentificationGivesUpInsteadOfKeepingTheLinkForEver) {
  DeviceWorld world;
  auto services = world.services();
  services.identifyAttempts = 4;
  auto link = std::make_shared<FakeConnection>(Strings(10, "#2;"));
  EXPECT_THROW(Device(link, "870", "1", true, services), std::runtime_error);
  EXPECT_EQ(world.pauses().size(), 3u);
  EXPECT_EQ(world.sink->latest(""), nullptr);
}

TEST(DeviceObject, SerialsThatCannotBeAKeyOrFolderAreRefused) {
  const Strings bad = {"12 45", "../x", "AB;C", "a/b", std::string(33, '1'), "\xc3\xa9", "A\x1b[2J", "."};
  for (const auto& serial : bad) {
    DeviceWorld world;
    auto link = std::make_shared<FakeConnection>(Strings(3, "#1,N" + serial + ";"));
    EXPECT_THROW(make_device(world, link), std::runtime_error) << serial;
    EXPECT_EQ(world.log.count_containing("is not letters and digits"), 1) << serial;
    EXPECT_TRUE(world.sink->timeline().empty()) << serial;
  }
  for (const std::string& good : Strings{"1", "A1b2", std::string(32, 'Z')}) {
    DeviceWorld world;
    EXPECT_EQ(make_device(world, std::make_shared<FakeConnection>(identified(good)))->serial(), good);
  }
}

TEST(DeviceObject, EqualityAndTextForm) {
  DeviceWorld world;
  auto a = make_device(world, std::make_shared<FakeConnection>(identified("12345")));
  auto twin = make_device(world, std::make_shared<FakeConnection>(identified("12345")), "410");
  auto other = make_device(world, std::make_shared<FakeConnection>(identified("54321")));
  auto lettered = make_device(world, std::make_shared<FakeConnection>(identified("0A12")));
  auto padded = make_device(world, std::make_shared<FakeConnection>(identified("00123")));

  EXPECT_TRUE(*a == *twin);
  EXPECT_TRUE(a->equals(*twin));
  EXPECT_FALSE(*a == *other);
  EXPECT_TRUE(*a == std::string_view("12345"));
  EXPECT_FALSE(*a == std::string_view("1234"));
  EXPECT_TRUE(*a == 12345LL);
  EXPECT_FALSE(*a == 12346LL);
  EXPECT_TRUE(*padded == 123LL);
  EXPECT_FALSE(*lettered == 12LL);
  EXPECT_FALSE(*lettered == 0LL);
  EXPECT_EQ(a->to_string(), "type: 870 serial: 12345");
  EXPECT_EQ(twin->to_string(), "type: 410 serial: 12345");
}

TEST(DeviceObject, TeardownRunsOnceAndLeavesAMarkerRecord) {
  DeviceWorld world;
  auto device = make_device(world, std::make_shared<FakeConnection>(identified("12345")));
  world.registry.add_device(device);
  device->connectNerida();
  ASSERT_EQ(world.relays.size(), 1u);

  device->disconnected();
  device->disconnected();
  world.registry.remove_device(*device);

  EXPECT_FALSE(device->isConnected());
  EXPECT_EQ(world.log.count_containing("Device object is beeing destroyed"), 1);
  EXPECT_TRUE(world.log.has(Level::Warning, "type: 870 serial: 12345  Device object is beeing destroyed"));
  auto marker = world.sink->latest("12345");
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(marker->disconnected());
  EXPECT_EQ(marker->header().value("status", ""), "disconnected");
  EXPECT_EQ(world.sink->lost(), Strings{"12345"});
  EXPECT_EQ(world.registry.size(), 0u);
  EXPECT_EQ(world.relays[0]->closes, 1);
  EXPECT_EQ(device->neridaConnection(), world.relays[0]);  // the field keeps the closed link
}

TEST(DeviceObject, TeardownFromManyThreadsRunsOnce) {
  DeviceWorld world;
  auto device = make_device(world, std::make_shared<FakeConnection>(identified("9")));
  world.registry.add_device(device);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { device->disconnected(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(world.sink->lost().size(), 1u);
  EXPECT_EQ(world.log.count_containing("beeing destroyed"), 1);
}

TEST(DeviceObject, CloudRelaySwitch) {
  struct Case {
    const char* type;
    bool linked;
  };
  const Case cases[] = {{"870", true}, {"", true}, {"520", false}, {"740", false},
                        {"650", false}, {"745", false}, {"7450", true}};
  for (const auto& c : cases) {
    DeviceWorld world;
    auto device = make_device(world, std::make_shared<FakeConnection>(identified("1")), c.type);
    device->connectNerida();
    device->connectNerida();
    EXPECT_EQ(world.relays.size(), c.linked ? 1u : 0u) << c.type;
    const int refusals = world.log.count_containing(
        "types ['520', '740', '650', '745'] can not connect to nerida with quillon");
    EXPECT_EQ(refusals, c.linked ? 0 : 2) << c.type;
    if (c.linked) {
      EXPECT_EQ(world.relay_args[0], std::string("1/") + c.type);
    }
  }

  DeviceWorld world;
  auto device = make_device(world, std::make_shared<FakeConnection>(identified("1")));
  device->disconnectNerida();  // nothing to close
  device->connectNerida();
  auto first = world.relays.at(0);
  device->disconnectNerida();
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(device->neridaConnection(), nullptr);
  device->connectNerida();
  EXPECT_EQ(world.relays.size(), 2u);
  EXPECT_NE(device->neridaConnection(), first);
}

TEST(DeviceObject, ConcurrentRelaySwitchingNeverKeepsTwoLinks) {
  DeviceWorld world;
  auto device = make_device(world, std::make_shared<FakeConnection>(identified("1")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if ((i + t) % 2 == 0) {
          device->connectNerida();
        } else {
          device->disconnectNerida();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int open = 0;
  for (const auto& relay : world.relays) open += relay->closes == 0 ? 1 : 0;
  for (const auto& relay : world.relays) EXPECT_LE(relay->closes, 1);
  EXPECT_EQ(open, device->neridaConnection() ? 1 : 0);
  if (device->neridaConnection()) {
    EXPECT_EQ(device->neridaConnection()->isConnected(), false);
  }
}

TEST(DeviceObject, FailingRelayConstructionLeavesNoLink) {
  DeviceWorld world;
  auto services = world.services();
  services.cloudRelay = [](std::shared_ptr<connectionHelper>, const std::string&, const std::string&)
      -> std::shared_ptr<CloudRelayLink> { throw std::runtime_error("no route"); };
  auto device = std::make_shared<Device>(std::make_shared<FakeConnection>(identified("1")), "870", "1", true, services);
  EXPECT_THROW(device->connectNerida(), std::runtime_error);
  EXPECT_EQ(device->neridaConnection(), nullptr);
}

}  // namespace
}  // namespace quillon
