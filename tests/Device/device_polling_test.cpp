#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"

namespace quillon {
namespace {

using sim::Instrument;
using sim::InstrumentConfig;
using sim::InProcessLink;
using sim::Misbehaviour;
using test::DeviceWorld;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

// Setup state with the measurement function (M) and state (S) the round reads.
const char* kGeneral = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
const char* kGeneralWithoutState = "#1,M3,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";

InstrumentConfig config_for(const std::string& type) {
  InstrumentConfig c;
  c.type = type;
  c.general = kGeneral;
  return c;
}

struct PollFixture {
  explicit PollFixture(const std::string& type = "630", InstrumentConfig config = {}) {
    if (config.general == InstrumentConfig{}.general) config = config_for(type);
    instrument = std::make_shared<Instrument>(config);
    link = std::make_shared<InProcessLink>(instrument);
    device = std::make_shared<Device>(link, type, "1", true, world.services());
    world.registry.add_device(device);
  }
  // Commands the instrument received after the device was built.
  Strings commands_since(std::size_t from) const {
    const auto all = instrument->commands();
    return Strings(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }

  DeviceWorld world;
  std::shared_ptr<Instrument> instrument;
  std::shared_ptr<InProcessLink> link;
  std::shared_ptr<Device> device;
};

TEST(DevicePolling, OneRoundAsksTheModelsQueriesAndQueuesOneRecord) {
  struct Case {
    const char* type;
    const char* spectrum;
    bool vibration;
    Strings extra;  // model queries beyond the common ones, in order
  };
  const Case cases[] = {
      {"650", "#3,A?;", false, {}},
      {"630", "#3,A?;", false, {"#S,BT,BU;"}},
      {"410", "#3,A?;", true, {}},
      {"415", "#3;", false, {}},
      {"520", "#3,A?;", false, {"#1,Xu?,Xt?;"}},
      {"740", "#3,A?;", true, {"#7,FR;", "#S,CC;"}},
      {"745", "#3,A?;", true, {"#7,FR;", "#S,CC;"}},
      {"860", "#3,A?;", false, {"#7,US;"}},
      {"865", "#3,A?;", false, {"#S,BU,BW;"}},
      {"870", "#3,A?;", false, {"#1,r?;", "#1,M?;", "#1,Z?;", "#7,LR;"}},
      {"875", "#3,A?;", false, {"#1,r?;", "#1,M?;", "#1,Z?;", "#S,QF,QG;"}},
  };
  for (const auto& c : cases) {
    PollFixture f(c.type);
    const std::size_t before = f.instrument->commands().size();
    f.device->Device_loop_step();
    const Strings sent = f.commands_since(before);
    ASSERT_FALSE(sent.empty()) << c.type;
    EXPECT_EQ(sent.front(), c.spectrum) << c.type;
    const bool askedValues = std::any_of(sent.begin(), sent.end(), [](auto& s) { return s.rfind("#2,M?,", 0) == 0; });
    const bool askedVibration = std::any_of(sent.begin(), sent.end(), [](auto& s) {
      return s.rfind("#2,", 0) == 0 && s.size() > 3 && s.compare(s.size() - 3, 3, ",?;") == 0;
    });
    EXPECT_EQ(askedValues, !c.vibration) << c.type;
    EXPECT_EQ(askedVibration, c.vibration) << c.type;
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "#1;"), 1) << c.type;
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](auto& s) { return s.rfind("#2,a,", 0) == 0; }), 1);
    // The model's own queries come in this order among the others.
    std::size_t at = 0;
    for (const auto& want : c.extra) {
      auto found = std::find(sent.begin() + static_cast<long>(at), sent.end(), want);
      EXPECT_NE(found, sent.end()) << c.type << " " << want;
      if (found != sent.end()) at = static_cast<std::size_t>(found - sent.begin()) + 1;
    }
    const auto records = f.world.sink->records();
    ASSERT_EQ(records.size(), 1u) << c.type << " " << f.world.log.count_containing("Parse fail");
    EXPECT_EQ(records[0]->serial(), "12345");
    EXPECT_EQ(records[0]->device_type(), c.type);
    EXPECT_EQ(records[0]->measurement_type(), c.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND);
    EXPECT_TRUE(records[0]->parsed());
    EXPECT_EQ(f.world.log.count_containing("Parse fail"), 0) << c.type;
  }
}

TEST(DevicePolling, MissingSetupReplySkipsTheRecordWithoutFailing) {
  PollFixture f("630");
  f.instrument->misbehave({.kind = Misbehaviour::Kind::Silence, .prefix = "#1;", .times = 1});
  const std::size_t before = f.instrument->commands().size();
  EXPECT_NO_THROW(f.device->Device_loop_step());
  const Strings sent = f.commands_since(before);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "#S,BT,BU;"), 0);  // rolling times not asked
  EXPECT_TRUE(f.world.sink->records().empty());
  EXPECT_TRUE(f.world.log.has(Level::Debug, "Device 12345: getGeneralValues returned None, skipping cycle"));
}

TEST(DevicePolling, SetupReplyWithoutMeasurementFieldsFailsTheRound) {
  for (const char* general : {kGeneralWithoutState, "#1,S1,F2:1;", "#1,m3,s1;"}) {
    auto config = config_for("630");
    config.general = general;
    PollFixture f("630", config);
    EXPECT_THROW(f.device->Device_loop_step(), std::runtime_error) << general;
    EXPECT_TRUE(f.world.sink->records().empty());
  }
}

TEST(DevicePolling, FailedHandOffIsLoggedAsParseFailAndTheRoundEndsNormally) {
  PollFixture f("630");
  f.world.sink->on_record = [](int) { throw std::runtime_error("queue closed"); };
  EXPECT_NO_THROW(f.device->Device_loop_step());
  EXPECT_TRUE(f.world.log.has(Level::Warning, "Parse fail"));
  EXPECT_TRUE(f.world.log.has(Level::Error, "queue closed"));
}

}  // namespace
}  // namespace quillon
