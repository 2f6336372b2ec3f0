// The simulator's replies, read through each model's protocol object, parse
// into records whose values carry the names and units the setup gives.
#include <gtest/gtest.h>

#include "Device/protocol/connectionFactory.h"
#include "Measurement/Measurement.h"
#include "Measurement/UnitConverter.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"

using namespace quillon;

namespace {

// Keeps the stored order, so comparing its output also checks how the results are ordered. The
// results pointer is dereferenced without a check, so it must be set.
std::vector<std::string> names(const MeasurementReply& r) {
  std::vector<std::string> out;
  for (const auto& v : *r.results) out.push_back(v->name());
  return out;
}

// One model read in one mode. The flag picks both the query sent and the measurement type handed
// to the parser, which lets "740" appear twice with different expected names.
struct Case {
  const char* type;
  bool vibration;
  std::vector<std::string> results;
};

TEST(MeasurementFromSimulator, EveryModelsRepliesParse) {
  // The simulator's setup: profile 1 filter A detector F, profile 2 filter C
  // detector S, profile 3 filter Z detector I, no peak filter items.
  const std::vector<std::string> sound = {"LAFmax", "LAeq", "LCSmax", "LCeq", "Lpeak"};
  // The order in this table is free because the list is sorted before the comparison: by byte
  // value "LAeq" comes before "LApeak", so those two change places here.
  const std::vector<std::string> soundPeakFromFilter = {"LAFmax", "LApeak", "LAeq", "LCSmax", "LCeq"};
  const Case cases[] = {
      {"415", false, sound},
      {"630", false, sound},
      {"740", false, sound},
      {"870", false, soundPeakFromFilter},
      {"875", false, soundPeakFromFilter},
      {"520", false, soundPeakFromFilter},
      {"410", true, {"Max X", "P-P X", "Peak X", "aw X", "awv X"}},
      {"740", true, {"Max X", "P-P X", "Peak Vector X", "Peak X", "RMS X"}},
      {"745", true, {"Max X", "P-P X", "Peak Vector X", "Peak X", "RMS X"}},
  };
  connectionFactory factory;
  for (const auto& c : cases) {
    sim::InstrumentConfig cfg;
    cfg.type = c.type;
    cfg.measuring = true;
    auto link = std::make_shared<sim::InProcessLink>(std::make_shared<sim::Instrument>(cfg));
    auto helper = factory.createConnection(c.type, link);
    ASSERT_NE(helper, nullptr) << c.type;

    // The two queries exclude each other: a case reads either the vibration values or the sound
    // values, while the averaged and general replies are read for both.
    const auto values = c.vibration ? helper->readVibrations() : helper->getValues();
    const auto averaged = helper->getAveragedValues();
    const auto general = helper->getGeneralValues();
    // A failed read gives an empty optional, so this stops before a record is built from replies
    // that never came.
    ASSERT_TRUE(values && averaged && general) << c.type;

    Measurement m({.values = values,
                   .deviceInfo = DeviceInfo("12345", c.type),
                   .general = general,
                   .averaged = averaged,
                   .spectrumval = {40.0, 41.0, 42.0, 0.0, 0.0},
                   .spectrumtype = cfg.spectrumType,
                   .status = "1",
                   .rollingtimes = {900},
                   .measurementType = c.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND});
    m.parse();
    auto got = m.get();
    auto expected = c.results;
    // Upper case sorts before lower case, so "LAFmax" precedes "LAeq". The parsed results have to
    // arrive in this same byte order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(got), expected) << c.type << (c.vibration ? " vibration" : "");
    for (const auto& v : *got.results) EXPECT_EQ(v->unit(), "dB") << c.type;
    EXPECT_FALSE(m.getaveraged().results->empty()) << c.type;
    EXPECT_EQ(m.getaveraged().fields["integration period"], "1s") << c.type;
    EXPECT_EQ(m.spectrumtype(), "1/3 Octave");

    // Shown in the unit the record asks for, on copies only.
    const auto unit = MeasurementParser::getDesiredUnit(m.context());
    // Converts the records held by got in place. The fresh m.get() further down still has to say
    // "dB", which shows that got does not share its records with the measurement.
    for (const auto& v : *got.results) UnitConverter::convert(*v, unit);
    if (c.vibration) {
      EXPECT_NE((*got.results)[0]->unit(), "dB") << c.type;
      EXPECT_EQ((*m.get().results)[0]->unit(), "dB") << c.type;
    }
  }
}

}  // namespace
