// The small shared types: measurement kind, decoded setup, poll context.
#include <gtest/gtest.h>

#include <chrono>

#include "Measurement/MeasurementContext.h"
#include "Measurement/MeasurementGeneral.h"
#include "Measurement/MeasurementType.h"

namespace quillon {
namespace {

// Checks that measurement kinds convert to text and back by exact match, that a default setup
// record is empty apart from its reference level and compares by value, and that a default context
// is active, of kind sound and stamped with the current time. Each test builds its own objects, so
// they can run in any order.
TEST(MeasurementTypes, TextValues) {
  const std::pair<MeasurementType, const char*> cases[] = {
      {MeasurementType::SOUND, "sound"}, {MeasurementType::VIBRATION, "vibrations"}, {MeasurementType::METEO, "meteo"}};
  for (const auto& [type, text] : cases) {
    EXPECT_EQ(measurement_type_text(type), text);
    EXPECT_EQ(measurement_type_from_text(text), type);
  }
  // Near misses give no kind: the accepted text is the plural "vibrations", and letter case
  // counts.
  EXPECT_FALSE(measurement_type_from_text("vibration"));
  EXPECT_FALSE(measurement_type_from_text("Sound"));
}

TEST(MeasurementTypes, EmptySetupRecords) {
  MeasurementGeneral a;
  MeasurementGeneral b;
  EXPECT_TRUE(a.filters.empty() && a.detectors.empty() && a.peakfilters.empty() && a.LEQIntegration.empty());
  EXPECT_TRUE(a.rollingtimes.empty() && a.other.empty());
  EXPECT_EQ(a.spectrumFilter, "");
  EXPECT_EQ(a.strintegrationperiod, "");
  EXPECT_EQ(a.integrationperiod, 0);
  EXPECT_EQ(a.referenceLevel, 1);
  EXPECT_EQ(a, b);
  // Writing to one record must leave the other untouched, which would fail if default records
  // shared their maps.
  a.filters[1] = "A";
  EXPECT_TRUE(b.filters.empty());
  EXPECT_NE(a, b);
  // Settings compare as JSON numbers: 8000 equals 8000.0.
  a = MeasurementGeneral{};
  a.other["rate"] = 8000;
  b.other["rate"] = 8000.0;
  EXPECT_EQ(a, b);
}

TEST(MeasurementTypes, ContextDefaults) {
  // Clock readings on both sides of the construction bound the default time, so no exact value is
  // needed.
  const double before = MeasurementContext::now_seconds();
  MeasurementContext c;
  const double after = MeasurementContext::now_seconds();
  EXPECT_TRUE(c.Active);
  EXPECT_EQ(c.type, MeasurementType::SOUND);
  EXPECT_EQ(c.deviceInfo, DeviceInfo());
  EXPECT_GE(c.time, before);
  EXPECT_LE(c.time, after);
  MeasurementContext other;
  other.deviceInfo.serial = "changed";
  EXPECT_EQ(c.deviceInfo.serial, "");

  MeasurementContext given(DeviceInfo("7", "410"), false, 42.5, MeasurementType::VIBRATION);
  EXPECT_EQ(given.deviceInfo.type, "410");
  EXPECT_FALSE(given.Active);
  EXPECT_EQ(given.time, 42.5);
  EXPECT_EQ(given.type, MeasurementType::VIBRATION);
}

}  // namespace
}  // namespace quillon
