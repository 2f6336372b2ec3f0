#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/discovery/deviceFactory.h"
#include "Device/links/FakeConnection.h"

namespace quillon {
namespace {

using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

class FakeDock : public disConnectable {
 public:
  FakeDock(std::shared_ptr<ConnectionInterface> link, int period) : link(std::move(link)), period(period) {}
  void disconnected() override {}
  std::shared_ptr<ConnectionInterface> link;
  int period;
};

struct DockMakerScope {
  DockMakerScope() {
    deviceFactory::set_dock_maker([](std::shared_ptr<ConnectionInterface> inter, int period) {
      return std::make_shared<FakeDock>(std::move(inter), period);
    });
  }
  ~DockMakerScope() { deviceFactory::set_dock_maker(nullptr); }
};

void no_pause(std::chrono::milliseconds) {}

TEST(DeviceFactory, DockingStationsAreType415WithFourSubtypesExactly) {
  DockMakerScope docks;
  struct Case {
    const char* type;
    const char* subtype;
    bool dock;
  };
  const Case cases[] = {
      {"415", "3", true},   {"415", "4", true},   {"415", "10", true}, {"415", "11", true},
      {"415", "1", false},  {"415", "03", false}, {"415", " 3", false}, {"415", "12", false},
      {"870", "3", false},  {"4150", "3", false},
  };
  for (const auto& c : cases) {
    DeviceWorld world;
    Strings script{std::string("#1,U") + c.type + ";", std::string("#7,US,") + c.subtype + ";"};
    for (int i = 0; i < 3; ++i) script.push_back("#1,N777;");
    auto link = std::make_shared<FakeConnection>(script);
    deviceFactory factory(link, no_pause);
    EXPECT_EQ(factory.type(), c.type);
    EXPECT_EQ(factory.subtype(), c.subtype);
    EXPECT_EQ(factory.isDock(), c.dock) << c.type << "/" << c.subtype;
    auto made = factory.create(world.services());
    EXPECT_TRUE(world.log.has(Level::Info, std::string("Creating device type ") + c.type + " subtype " + c.subtype));
    EXPECT_EQ(world.log.has(Level::Info, "Dock detected"), c.dock);
    if (c.dock) {
      auto dock = std::dynamic_pointer_cast<FakeDock>(made);
      ASSERT_NE(dock, nullptr);
      EXPECT_EQ(dock->link, link);
      EXPECT_EQ(dock->period, 4);
    } else {
      auto device = std::dynamic_pointer_cast<Device>(made);
      ASSERT_NE(device, nullptr) << c.type << "/" << c.subtype;
      EXPECT_EQ(device->type(), c.type);
      EXPECT_EQ(device->subtype(), c.subtype);
      EXPECT_EQ(device->serial(), "777");
      EXPECT_TRUE(device->shouldConnectNerida());
      EXPECT_EQ(device->connectionInterface()->wrapped(), link);  // the very link, no wrapper of the factory's
      EXPECT_EQ(world.registry.size(), 0u);
    }
  }
}

TEST(DeviceFactory, FailedTypeQueryNeverAsksTheSubtype) {
  auto link = std::make_shared<FakeConnection>(Strings(12, "#2;"));
  EXPECT_THROW(
      {
        try {
          deviceFactory factory(link, no_pause);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Failed to get dev type");
          throw;
        }
      },
      std::runtime_error);
  for (const auto& command : link->written_commands) EXPECT_NE(command, "#7,US;");
}

TEST(DeviceFactory, FailedSubtypeQueryEndsConstruction) {
  Strings script{"#1,U870;"};
  for (int i = 0; i < 10; ++i) script.push_back("#2;");
  auto link = std::make_shared<FakeConnection>(script);
  EXPECT_THROW(deviceFactory(link, no_pause), std::runtime_error);
}

TEST(DeviceFactory, DockWithoutInstalledSupportIsAClearError) {
  deviceFactory::set_dock_maker(nullptr);
  DeviceWorld world;
  auto link = std::make_shared<FakeConnection>(Strings{"#1,U415;", "#7,US,3;"});
  deviceFactory factory(link, no_pause);
  EXPECT_THROW(factory.create(world.services()), std::runtime_error);
}

}  // namespace
}  // namespace quillon
