#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/links/FakeConnection.h"

namespace quillon {
namespace {

using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

std::string setup_for(unsigned number, const std::string& name = "TESTA", std::size_t size = 100) {
  std::string setup(size, 'x');
  setup.replace(0, 6, "Ostrel");
  setup.replace(34, name.size(), name);
  setup[34 + name.size()] = '\0';
  setup[64] = static_cast<char>(number % 256);
  setup[65] = static_cast<char>(number / 256);
  return setup;
}

struct SetupFixture {
  explicit SetupFixture(const std::string& type, const Strings& replies = {}) {
    Strings script(3, "#1,N12345;");
    script.insert(script.end(), replies.begin(), replies.end());
    link = std::make_shared<FakeConnection>(script);
    device = std::make_shared<Device>(link, type, "1", true, world.services());
    world.protocol_clock->clear_sleeps();
  }
  Strings sent() const { return Strings(link->written_commands.begin() + 3, link->written_commands.end()); }

  DeviceWorld world;
  std::shared_ptr<FakeConnection> link;
  std::shared_ptr<Device> device;
};

TEST(DeviceSetup, CompatibilityByTypeNumber) {
  struct Case {
    unsigned number;
    const char* type;
    bool compatible;
  };
  const Case cases[] = {
      {875, "875", true},   {875, "870", false}, {8757, "875", true}, {8757, "8757", true}, {8757, "870", false},
      {875, "", false},     {8757, "87", false}, {870, "0870", false}, {65535, "65535", true}, {0, "0", true},
  };
  for (const auto& c : cases) {
    SetupFixture f(c.type);
    EXPECT_EQ(f.device->checkSetupCompatibility(setup_for(c.number)), c.compatible) << c.number << " " << c.type;
    const bool warned = f.world.log.has(Level::Warning,
                                        "The setup file is not compatible with the device " + std::to_string(c.number));
    EXPECT_EQ(warned, !c.compatible) << c.number << " " << c.type;
    EXPECT_TRUE(f.sent().empty());
  }
}

TEST(DeviceSetup, SetupsShorterThan66BytesAreRefusedBeforeAnythingIsSent) {
  for (std::size_t size : {0u, 1u, 64u, 65u}) {
    SetupFixture f("870");
    const std::string setup = setup_for(870).substr(0, size);
    EXPECT_THROW(f.device->checkSetupCompatibility(setup), std::out_of_range) << size;
    EXPECT_THROW(f.device->writeSetup(setup, true), std::out_of_range) << size;
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.world.log.count_containing("not compatible"), 0);
  }
  SetupFixture f("870");
  EXPECT_TRUE(f.device->checkSetupCompatibility(setup_for(870).substr(0, 66)));
}

TEST(DeviceSetup, RefusedSetupSendsNotEvenTheStop) {
  SetupFixture f("870");
  EXPECT_EQ(f.device->writeSetup(setup_for(875), false), SetupWriteResult::refused);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(f.world.pauses().empty());
}

TEST(DeviceSetup, BaseUploadStopsTheMeasurementWaitsAndSendsTheBodyWithoutHeader) {
  struct Case {
    bool overwrite;
    const char* mode;
  };
  for (const Case& c : {Case{false, "2"}, Case{true, "4"}}) {
    SetupFixture f("630", {"#9,1;"});
    const std::string setup = setup_for(630, "HALL", 100);
    EXPECT_EQ(f.device->writeSetup(setup, c.overwrite), SetupWriteResult::written);
    const Strings sent = f.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front(), "#1,S0;");
    EXPECT_EQ(sent.back(), std::string("#9,") + c.mode + ",68," + setup.substr(32));
    EXPECT_EQ(f.world.pauses(), std::vector<milliseconds>{milliseconds(2000)});
    EXPECT_FALSE(f.device->connection()->serial->empty());
  }
}

TEST(DeviceSetup, Rz870FamilyWritesANamedFileBetweenTwoFolderChanges) {
  for (const char* type : {"870", "875"}) {
    const unsigned number = std::string(type) == "870" ? 870 : 875;
    SetupFixture f(type, {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,e;", "#D,w;", "#D,d;"});
    const std::string setup = setup_for(number, "TESTA", 1000);
    EXPECT_EQ(f.device->writeSetup(setup, true), SetupWriteResult::written) << type;
    Strings sent = f.sent();
    ASSERT_EQ(sent.size(), 8u) << type;
    EXPECT_EQ(Strings(sent.begin(), sent.begin() + 2), Strings(2, "#1,S0;"));
    EXPECT_EQ(sent[2], "#D,d,?;");
    EXPECT_EQ(sent[3], "#D,s,?;");
    EXPECT_EQ(sent[4], "#D,d,1,9;");
    EXPECT_EQ(sent[5], "#D,e,TESTA.RZS;");
    EXPECT_EQ(sent[6], "#D,w,TESTA.RZS,1000,2;" + setup);
    EXPECT_EQ(sent[7], "#D,d,0,5;");
    // At least 4 s between the stop and the first command of the write.
    EXPECT_EQ(f.world.pauses(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000)}));
    EXPECT_TRUE(f.world.log.has(Level::Info, "writing setup with name TESTA"));
  }
}

TEST(DeviceSetup, FailedWriteIsReportedAndTheWorkingFolderIsRestored) {
  // The delete gets no proper reply: the write fails after the folder moved.
  SetupFixture f("870", {"#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#2;", "#D,d;"});
  EXPECT_EQ(f.device->writeSetup(setup_for(870), true), SetupWriteResult::failed);
  const Strings sent = f.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "#D,d,0,5;");
  for (const auto& command : sent) EXPECT_NE(command.rfind("#D,w,", 0), 0u) << command;

  // The change to the setup disk is refused: nothing to restore.
  SetupFixture g("870", {"#D,d,0,5;", "#D,s,1,9;", "#D,d,?;"});
  EXPECT_EQ(g.device->writeSetup(setup_for(870), false), SetupWriteResult::failed);
  EXPECT_EQ(g.sent().back(), "#D,d,1,9;");

  // A later good write reports success again.
  SetupFixture h("870", {"#D,d,0,5;", "#D,s,1,9;", "#D,d,?;", "#D,d,0,5;", "#D,s,1,9;", "#D,d;", "#D,w;", "#D,d;"});
  EXPECT_EQ(h.device->writeSetup(setup_for(870), false), SetupWriteResult::failed);
  EXPECT_EQ(h.device->writeSetup(setup_for(870), false), SetupWriteResult::written);
}

}  // namespace
}  // namespace quillon
