// The simulator's vibration instruments as the pages see them on the built
// gateway: results and spectrum bands in the linear units of real machines
// (about 0.01 to 10 mm/s or m/s²), and results that move from one second to
// the next.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "support/Eventually.h"

namespace quillon::e2e {
namespace {

struct VibrationModel {
  const char* type;
  const char* serial;
  const char* unit;
};

const VibrationModel kVibrationModels[] = {{"740", "740071", "mm/s"}, {"410", "410071", "m/s²"}};

bool realistic(double v) { return v >= 0.01 && v <= 10.0; }

TEST(VibrationLevels, ResultsAndBandsReadAsARealMachineAndTheResultsMove) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  for (const auto& m : kVibrationModels) world.dial(m.type, m.serial);
  ASSERT_TRUE(world.wait_results({kVibrationModels[0].serial, kVibrationModels[1].serial})) << world.gw.log("debug.log");

  const Json first = world.api("getResults");
  const Json spectra = world.api("getSpectrumResults");
  for (const auto& m : kVibrationModels) {
    SCOPED_TRACE(m.type);
    const Json entry = entry_of(first, m.serial);
    ASSERT_TRUE(entry.is_object()) << first.dump();
    ASSERT_FALSE(entry["results"].empty()) << entry.dump();
    for (const auto& v : entry["results"]) {
      EXPECT_EQ(v.value("unit", ""), m.unit) << v.dump();
      ASSERT_TRUE(v["value"].is_number()) << v.dump();
      EXPECT_TRUE(realistic(v["value"].get<double>())) << v.dump();
    }
    const Json spectrum = entry_of(spectra, m.serial);
    ASSERT_TRUE(spectrum.is_object()) << spectra.dump();
    for (const auto& band : spectrum["results"]) {
      ASSERT_TRUE(band["value"].is_array() && band["value"].size() == 3) << band.dump();
      for (const auto& axis : band["value"]) EXPECT_TRUE(realistic(axis.get<double>())) << band.dump();
    }
    // A later second shows other levels.
    EXPECT_TRUE(test::eventually([&] {
      const Json later = entry_of(world.api("getResults"), m.serial);
      return later.is_object() && later["results"] != entry["results"];
    })) << entry.dump();
  }
}

}  // namespace
}  // namespace quillon::e2e
