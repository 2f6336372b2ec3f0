#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"

namespace quillon {
namespace {

using sim::Misbehaviour;
using Level = LoggerClass::Level;
using Strings = std::vector<std::string>;

using PollFixture = test::SimDeviceFixture;
using test::instrument_config;
using test::kGeneralWithoutState;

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
    PollFixture f(instrument_config(c.type));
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

// To a sink that parses the results itself (the live-value store), the round
// hands its record with the setup decoded and the results waiting; parsed
// there, it is the record the round would have parsed.
TEST(DevicePolling, ASinkThatParsesGetsTheResultsToParse) {
  PollFixture whole;
  whole.device->Device_loop_step();
  PollFixture split;
  split.world.sink->parses = true;
  split.device->Device_loop_step();
  ASSERT_EQ(whole.world.sink->records().size(), 1u);
  ASSERT_EQ(split.world.sink->records().size(), 1u);
  const auto parsed = whole.world.sink->records()[0];
  const auto pending = split.world.sink->records()[0];
  EXPECT_TRUE(parsed->parsed());
  EXPECT_TRUE(pending->results_pending());
  ASSERT_TRUE(pending->general_values());
  pending->parse();
  EXPECT_EQ(pending->get().to_json()["results"], parsed->get().to_json()["results"]);
  EXPECT_EQ(pending->getaveraged().to_json()["results"], parsed->getaveraged().to_json()["results"]);
  EXPECT_FALSE(pending->get().to_json()["results"].empty());
  EXPECT_EQ(split.world.log.count_containing("Parse fail"), 0);
}

// To the live-value store a round hands its replies as they came, with the
// device's memo and the moment it measured: the record made of them there
// is the one the round would have made.
TEST(DevicePolling, TheStoreGetsTheRoundsRepliesToMakeItsRecord) {
  PollFixture whole;
  whole.device->Device_loop_step();
  PollFixture taken;
  taken.world.sink->takes_rounds = true;
  taken.device->Device_loop_step();
  taken.device->Device_loop_step();
  auto rounds = taken.world.sink->take_rounds();
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(taken.world.sink->records().empty());
  ASSERT_TRUE(rounds[0]->memo);
  EXPECT_EQ(rounds[0]->memo, rounds[1]->memo);
  ASSERT_TRUE(rounds[0]->time && rounds[1]->time);
  EXPECT_LE(*rounds[0]->time, *rounds[1]->time);
  ASSERT_TRUE(rounds[0]->values && rounds[0]->general && rounds[0]->averaged);
  ASSERT_EQ(whole.world.sink->records().size(), 1u);
  const auto parsed = whole.world.sink->records()[0];
  Measurement made(std::move(*rounds[0]));
  made.parse();
  EXPECT_EQ(made.get().to_json()["results"], parsed->get().to_json()["results"]);
  EXPECT_FALSE(made.get().to_json()["results"].empty());
  EXPECT_EQ(made.getaveraged().to_json()["results"], parsed->getaveraged().to_json()["results"]);
  EXPECT_EQ(made.spectrumvalues(), parsed->spectrumvalues());
  EXPECT_EQ(made.spectrumtype(), parsed->spectrumtype());
  EXPECT_EQ(made.header(), parsed->header());
  EXPECT_EQ(made.general_values()->rollingtimes, parsed->general_values()->rollingtimes);
}

TEST(DevicePolling, MissingSetupReplySkipsTheRecordWithoutFailing) {
  PollFixture f;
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
    auto config = instrument_config("630");
    config.general = general;
    PollFixture f(config);
    EXPECT_THROW(f.device->Device_loop_step(), std::runtime_error) << general;
    EXPECT_TRUE(f.world.sink->records().empty());
  }
}

TEST(DevicePolling, FailedHandOffIsLoggedAsParseFailAndTheRoundEndsNormally) {
  PollFixture f;
  f.world.sink->on_record = [](int) { throw std::runtime_error("queue closed"); };
  EXPECT_NO_THROW(f.device->Device_loop_step());
  EXPECT_TRUE(f.world.log.has(Level::Error, "Parse fail: queue closed")) << f.world.log.all();
}

}  // namespace
}  // namespace quillon
