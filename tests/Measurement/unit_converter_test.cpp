// Levels in dB shown as mm/s or m/s² and back, always from the value as built.
#include <gtest/gtest.h>

#include "Measurement/MeasurementTestUtil.h"
#include "Measurement/SpectrumValue.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/VibrationValues.h"

namespace quillon {
namespace {

const std::string kVel = kUnitVelocity;
const std::string kAcc = kUnitAcceleration;

// The expected result is Json, not double, because the table also fixes whether a result is a
// whole number or a float.
struct LevelCase {
  double level;
  Json converted;
};

TEST(UnitConverter, LevelTableForBothLinearUnits) {
  // The values follow 10^((level - 120) / 20): 120 gives 1, 100 gives 0.1, and 110 gives 0.316,
  // shown as 0.32. At 126 the result is 1.995, which becomes 2.0 by rounding and stays a float,
  // while the exact 1 and 10 are integers. The tiny results at 0 and 60 are not rounded away to
  // zero.
  const LevelCase cases[] = {
      {0, 0.000001}, {60, 0.001}, {100, 0.1}, {103, 0.14}, {110, 0.32},
      {120, 1},      {126, 2.0},  {140, 10},  {143, 14.13},
  };
  for (const auto& c : cases) {
    for (const auto& target : {kVel, kAcc}) {
      auto v = make_value<Peak>(Json(c.level), nullptr, 1);
      UnitConverter::convert(*v, target);
      EXPECT_EQ(v->unit(), target) << c.level;
      EXPECT_EQ(v->value(), c.converted) << c.level << " " << target;
      // Json compares 1 and 1.0 as equal, so the kind of number needs a check of its own.
      EXPECT_EQ(v->value().is_number_integer(), c.converted.is_number_integer()) << c.level;
      EXPECT_EQ(v->originalValue(), c.level);
      EXPECT_EQ(v->originalUnit(), "dB");
    }
  }
}

TEST(UnitConverter, ThereAndBackNeverDrifts) {
  auto v = make_value<RMS>("110", nullptr, 1);
  UnitConverter::convert(*v, kVel);
  EXPECT_EQ(v->value(), 0.32);
  // Converting again starts from the 110 dB as built. Applying the formula to the shown 0.32 would
  // give a value near 0.000001.
  UnitConverter::convert(*v, kVel);
  EXPECT_EQ(v->value(), 0.32);
  UnitConverter::convert(*v, kAcc);
  EXPECT_EQ(v->value(), 0.32);
  EXPECT_EQ(v->unit(), kAcc);
  UnitConverter::convert(*v, std::string("dB"));
  // Going back from the rounded 0.32 would end near 110.1; the exact 110.0 shows that the built
  // value is restored, not calculated.
  EXPECT_EQ(v->value(), 110.0);
  EXPECT_TRUE(v->value().is_number_float());
  EXPECT_EQ(v->unit(), "dB");
  EXPECT_EQ(v->originalValue(), 110.0);
}

// A copy of a converted value converts back from what was built, and
// converting the copy leaves the first one as it was.
TEST(UnitConverter, CopyOfConvertedValueKeepsWhatWasBuilt) {
  auto v = make_value<RMS>("110", nullptr, 1);
  UnitConverter::convert(*v, kVel);
  const auto copy = v->clone();
  EXPECT_EQ(copy->value(), 0.32);
  EXPECT_EQ(copy->originalValue(), 110.0);
  EXPECT_EQ(copy->originalUnit(), "dB");
  UnitConverter::convert(*copy, std::string("dB"));
  EXPECT_EQ(copy->value(), 110.0);
  EXPECT_EQ(copy->unit(), "dB");
  EXPECT_EQ(v->value(), 0.32);
  EXPECT_EQ(v->unit(), kVel);
}

TEST(UnitConverter, ListForm) {
  auto band = make_value<SpectrumValueVibrations>("1.0", Json::array({100.0, 110.0, 120.0}));
  UnitConverter::convert(*band, kVel);
  // Each level in the list is converted by itself, so one list can mix floats with the integer 1
  // that 120 dB gives.
  EXPECT_EQ(band->value(), Json::array({0.1, 0.32, 1}));
  EXPECT_EQ(band->originalValue(), Json::array({100.0, 110.0, 120.0}));
  auto empty = make_value<SpectrumValue>("1.0", Json::array());
  UnitConverter::convert(*empty, kVel);
  EXPECT_EQ(empty->value(), Json::array());
  // An empty list has nothing to calculate, but the unit still changes.
  EXPECT_EQ(empty->unit(), kVel);
}

TEST(UnitConverter, TargetsThatChangeNothing) {
  struct Case {
    const char* label;
    std::string unitAsBuilt;
    std::optional<std::string> target;
    bool resets;
  };
  const Case cases[] = {
      {"Hz to velocity", "Hz", kVel, false},
      {"Hz to acceleration", "Hz", kAcc, false},
      {"Hz to dB", "Hz", std::string("dB"), false},
      {"Hz to itself resets", "Hz", std::string("Hz"), true},
      {"no target", "dB", std::nullopt, false},
      {"digit two instead of superscript", "dB", std::string("m/s2"), false},
      {"letter case", "dB", std::string("MM/S"), false},
      {"unknown unit", "dB", std::string("in/s"), false},
  };
  for (const auto& c : cases) {
    auto v = make_value<Peak>("50", nullptr, 1, "", c.unitAsBuilt);
    // The 7 and "marker" differ from anything the converter would set. If they survive, the call
    // touched nothing; if 50.0 and the built unit come back, it was a reset.
    v->set_value(7);
    v->set_unit("marker");
    UnitConverter::convert(*v, c.target);
    if (c.resets) {
      EXPECT_EQ(v->value(), 50.0) << c.label;
      EXPECT_EQ(v->unit(), c.unitAsBuilt) << c.label;
    } else {
      EXPECT_EQ(v->value(), 7) << c.label;
      EXPECT_EQ(v->unit(), "marker") << c.label;
    }
  }
  // The same rule on a type whose own unit is Hz: there is no way from Hz to a linear unit, so the
  // call returns without a change or an exception.
  auto df = make_value<DF>("12.5", nullptr, 1);
  UnitConverter::convert(*df, kVel);
  EXPECT_EQ(df->value(), 12.5);
  EXPECT_EQ(df->unit(), "Hz");
}

TEST(UnitConverter, FailuresLeaveTheValueAlone) {
  auto na = make_value<Peak>("N/A", nullptr, 1);
  EXPECT_THROW(UnitConverter::convert(*na, kVel), std::invalid_argument);
  EXPECT_EQ(na->value(), "N/A");
  EXPECT_EQ(na->unit(), "dB");
  // A target equal to the built unit only restores what was built and needs no number, so "N/A"
  // passes here although it throws for mm/s.
  EXPECT_NO_THROW(UnitConverter::convert(*na, std::string("dB")));
  EXPECT_EQ(na->value(), "N/A");

  // A band whose list did not read holds "N/A" and keeps it.
  auto badBand = make_value<SpectrumValueVibrations>("1.0", Json::array({100.0, "x"}));
  EXPECT_EQ(badBand->value(), "N/A");
  EXPECT_THROW(UnitConverter::convert(*badBand, kVel), std::invalid_argument);
  EXPECT_EQ(badBand->value(), "N/A");
  EXPECT_EQ(badBand->unit(), "dB");
}

TEST(UnitConverter, ResultsThatAreNotFiniteRaise) {
  // About 6300 dB and up no longer fit a double.
  auto huge = make_value<Peak>("7000", nullptr, 1);
  // 7000 dB would be 10^((7000 - 120) / 20) = 10^344, beyond the largest double at about 1.8 *
  // 10^308.
  EXPECT_THROW(UnitConverter::convert(*huge, kVel), std::overflow_error);
  EXPECT_EQ(huge->value(), 7000.0);
  EXPECT_EQ(huge->unit(), "dB");
  // The first level alone would convert. That it still reads 100.0 afterwards shows that the whole
  // list is worked out before anything is stored.
  auto band = make_value<SpectrumValueVibrations>("1.0", Json::array({100.0, 7000.0}));
  EXPECT_THROW(UnitConverter::convert(*band, kAcc), std::overflow_error);
  EXPECT_EQ(band->value(), Json::array({100.0, 7000.0}));
  EXPECT_EQ(band->unit(), "dB");
}

TEST(UnitConverter, PureFormForBufferedNumbers) {
  // This form changes no value object: it returns the new number and unit as a pair, or nothing if
  // the units have no conversion, as for Hz below. The last argument says whether the value is a
  // list.
  auto r = UnitConverter::convert_value(110.0, "dB", kVel, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0.32);
  EXPECT_EQ(r->second, kVel);
  auto back = UnitConverter::convert_value(110.0, "dB", std::string("dB"), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 110.0);
  EXPECT_FALSE(UnitConverter::convert_value(110.0, "Hz", kVel, false));
  EXPECT_THROW(UnitConverter::convert_value(Json::array({100.0, "x"}), "dB", kVel, true), std::invalid_argument);
}

}  // namespace
}  // namespace quillon
