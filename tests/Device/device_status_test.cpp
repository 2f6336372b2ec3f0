#include <gtest/gtest.h>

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
using Strings = std::vector<std::string>;

// The instrument's answers, one per status command; "#2;" makes a command fail.
struct Answers {
  std::string memory = "#7,NS,4096;";
  std::string firmware = "#1,W1.00;";
  std::string name = "#7,UN,Hall;";
  std::string free = "#7,NF,1024;";
  std::string state = "#1,S1;";
  std::string function = "#1,M3;";
  std::string period = "#1,D10s;";
  std::string battery = "#7,BS,85,1;";

  Strings first_call() const { return {memory, firmware, name, free, state, function, period, battery}; }
};

struct StatusFixture {
  explicit StatusFixture(const Strings& replies, const std::string& type = "870") {
    Strings script(3, "#1,N12345;");
    script.insert(script.end(), replies.begin(), replies.end());
    link = std::make_shared<FakeConnection>(script);
    device = std::make_shared<Device>(link, type, "1", true, world.services());
  }
  Strings sent() const { return Strings(link->written_commands.begin() + 3, link->written_commands.end()); }

  DeviceWorld world;
  std::shared_ptr<FakeConnection> link;
  std::shared_ptr<Device> device;
};

TEST(DeviceStatus, ThirteenKeysInOrderFromEightCommands) {
  StatusFixture f(Answers{}.first_call());
  const Json status = f.device->get_device_status();
  EXPECT_EQ(to_reply_text(status),
            "{\"serial\": \"12345\", \"type\": \"RZ 870\", \"deviceName\": \"Hall\", \"firmware\": \"1.00\", "
            "\"battery\": 85, \"memorySize\": 2.0, \"memoryFree\": 25, \"measurementStatus\": \"start\", "
            "\"measurementType\": \"1/3 Octave\", \"intPeriod\": 10, \"nerida\": false, "
            "\"connection type\": [\"Undefined\"], \"status\": \"ok\"}");
  EXPECT_EQ(f.sent(), (Strings{"#7,NS;", "#1,W?;", "#7,UN;", "#7,NF;", "#1,S?;", "#1,M?;", "#1,D?;", "#7,BS;"}));
}

TEST(DeviceStatus, KnownFactsAreNotAskedAgain) {
  Answers a;
  Strings replies = a.first_call();
  for (const auto& r : Strings{a.free, a.state, a.function, a.period, a.battery}) replies.push_back(r);
  StatusFixture f(replies);
  f.device->get_device_status();
  f.device->get_device_status();
  const Strings sent = f.sent();
  const Strings second(sent.begin() + 8, sent.end());
  EXPECT_EQ(second, (Strings{"#7,NF;", "#1,S?;", "#1,M?;", "#1,D?;", "#7,BS;"}));
  EXPECT_EQ(f.device->memorySize(), 4096);
  EXPECT_EQ(f.device->firmware(), "1.00");
  EXPECT_EQ(f.device->deviceName(), "Hall");
}

TEST(DeviceStatus, FailedMemorySizeIsAskedAgainAndShowsNull) {
  Answers a;
  a.memory = "#2;";
  Strings replies{a.memory, a.firmware, a.name, a.state, a.function, a.period, a.battery};
  replies.push_back("#7,NS,8;");
  replies.push_back("#7,NF,1;");
  for (const auto& r : Strings{a.state, a.function, a.period, a.battery}) replies.push_back(r);
  StatusFixture f(replies);
  Json status = f.device->get_device_status();
  EXPECT_TRUE(status["memorySize"].is_null());
  EXPECT_TRUE(status["memoryFree"].is_null());
  status = f.device->get_device_status();
  EXPECT_EQ(status["memorySize"], 0.0);
  EXPECT_EQ(status["memoryFree"], 12);  // 12.5 goes to the even neighbour
  EXPECT_EQ(f.sent()[7], "#7,NS;");
}

TEST(DeviceStatus, MemoryFiguresRoundHalfToEven) {
  struct Case {
    const char* memory;
    const char* free;
    Json size;
    Json percent;
  };
  const Case cases[] = {
      {"4096", "1024", 2.0, 25}, {"3", "1", 0.0, 33},       {"8", "1", 0.0, 12},      {"512", "0", 0.2, 0},
      {"1536", "3", 0.8, 0},     {"2048", "#2;", 1.0, nullptr}, {"16", "2", 0.0, 12},
  };
  for (const auto& c : cases) {
    Answers a;
    a.memory = std::string("#7,NS,") + c.memory + ";";
    a.free = std::string(c.free).rfind("#", 0) == 0 ? c.free : std::string("#7,NF,") + c.free + ";";
    StatusFixture f(a.first_call());
    const Json status = f.device->get_device_status();
    EXPECT_EQ(status["memorySize"], c.size) << c.memory;
    EXPECT_TRUE(status["memorySize"].is_number_float()) << c.memory;
    EXPECT_EQ(status["memoryFree"], c.percent) << c.memory << "/" << c.free;
  }
}

TEST(DeviceStatus, StateFunctionPeriodAndBattery) {
  struct Case {
    const char* state;
    const char* function;
    const char* period;
    const char* battery;
    const char* measurementStatus;
    const char* measurementType;
    long long intPeriod;
    Json batteryValue;
  };
  const Case cases[] = {
      {"#1,S1;", "#1,M3;", "#1,D10s;", "#7,BS,85,1;", "start", "1/3 Octave", 10, 85},
      {"#1,S0;", "#1,M5;", "#1,D0;", "#7,BS,7;", "stopped", "unknown type", 0, 7},
      {"#1,S2;", "#2;", "#1,D1h;", "#2;", "stopped", "unknown type", 3600, nullptr},
      {"#2;", "#1,M6;", "#1,D15m;", "#7,BS,100,0;", "stopped", "FFT", 900, 100},
      {"#1,S?;", "#1,M103;", "#2;", "#7,BS,1;", "stopped", "1/3 Octave & Dosimeter", 0, 1},
  };
  for (const auto& c : cases) {
    Answers a;
    a.state = c.state;
    a.function = c.function;
    a.period = c.period;
    a.battery = c.battery;
    StatusFixture f(a.first_call());
    const Json status = f.device->get_device_status();
    EXPECT_EQ(status["measurementStatus"], c.measurementStatus) << c.state;
    EXPECT_EQ(status["measurementType"], c.measurementType) << c.function;
    EXPECT_EQ(status["intPeriod"], c.intPeriod) << c.period;
    EXPECT_EQ(status["battery"], c.batteryValue) << c.battery;
    EXPECT_EQ(status.size(), 13u);
  }
}

TEST(DeviceStatus, UnreadableFunctionOrPeriodFailsTheCall) {
  struct Case {
    const char* function;
    const char* period;
  };
  const Case cases[] = {{"#1,Mx;", "#1,D1s;"}, {"#1,M3;", "#1,D10d;"}, {"#1,M3;", "#1,D;"}, {"#1,M3;", "#1,Ds;"},
                        {"#1,M3;", "#1,D5;"}};
  for (const auto& c : cases) {
    Answers a;
    a.function = c.function;
    a.period = c.period;
    StatusFixture f(a.first_call());
    EXPECT_THROW(f.device->get_device_status(), std::exception) << c.function << " " << c.period;
    EXPECT_EQ(f.device->firmware(), "1.00");  // the fill-in keeps its values
  }
}

TEST(DeviceStatus, CloudRelayStateIsReadFromTheLinkNow) {
  StatusFixture f(Answers{}.first_call());
  f.device->connectNerida();
  ASSERT_EQ(f.world.relays.size(), 1u);
  EXPECT_EQ(f.device->get_device_status()["nerida"], false);
  Answers a;
  StatusFixture g([&] {
    Strings r = a.first_call();
    for (const auto& x : Strings{a.free, a.state, a.function, a.period, a.battery}) r.push_back(x);
    return r;
  }());
  g.device->connectNerida();
  g.device->get_device_status();
  g.world.relays[0]->connected = true;
  EXPECT_EQ(g.device->get_device_status()["nerida"], true);
}

// Numbers an instrument may send that no status value can hold: the item is
// left out (null) and logged once, the rest of the record stands.
TEST(DeviceStatus, NumbersBeyondRangeLeaveTheirItemOutAndAreLoggedOnce) {
  struct Case {
    const char* name;
    Answers answers;
    const char* item;
  };
  Answers hugeFree;
  hugeFree.memory = "#7,NS,1;";
  hugeFree.free = "#7,NF,93000000000000000;";
  Answers minutes;
  minutes.period = "#1,D9223372036854775807m;";
  Answers hours;
  hours.period = "#1,D9223372036854775807h;";
  Answers negativeHours;
  negativeHours.period = "#1,D-9223372036854775807h;";
  const Case cases[] = {{"free memory far above the size", hugeFree, "memoryFree"},
                        {"period in minutes", minutes, "intPeriod"},
                        {"period in hours", hours, "intPeriod"},
                        {"negative period in hours", negativeHours, "intPeriod"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers& a = c.answers;
    Strings replies = a.first_call();
    for (const auto& r : Strings{a.free, a.state, a.function, a.period, a.battery}) replies.push_back(r);
    StatusFixture f(replies);
    for (int round = 0; round < 2; ++round) {
      const Json status = f.device->get_device_status();
      EXPECT_TRUE(status[c.item].is_null()) << status.dump();
      EXPECT_EQ(status["status"], "ok");
      EXPECT_EQ(status["battery"], 85);
    }
    EXPECT_EQ(f.world.log.count_containing(std::string(c.item) + " out of range"), 1);
  }
}

}  // namespace
}  // namespace quillon
