// Named values: reading the instrument's text, names from the setup,
// equality by name, rounding and the weather readings.
#include <gtest/gtest.h>

#include <unordered_set>

#include "Measurement/MeasurementMapFactory.h"
#include "Measurement/MeasurementTestUtil.h"
#include "Measurement/MeteoValues.h"
#include "Measurement/SoundValues.h"
#include "Measurement/SpectrumValue.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/VibrationValues.h"
#include "core/KeyedHash.h"

namespace quillon {
namespace {

using test::setup_afc;

struct ReadCase {
  const char* label;
  Json raw;
  Json expected;
};

TEST(ValueReading, InstrumentTextBecomesNumberOrNA) {
  const ReadCase cases[] = {
      {"plain", "45.3", 45.3},
      {"blanks around", " 45.3 ", 45.3},
      {"sign and trailing zero", "+45.30", 45.3},
      {"exponent", "4.53e1", 45.3},
      {"decimal comma", "12,5", "N/A"},
      {"empty", "", "N/A"},
      {"default marker", "?", "N/A"},
      {"already N/A", "N/A", "N/A"},
      {"infinity is no reading", "inf", "N/A"},
      {"hex is no reading", "0x10", "N/A"},
      {"trailing junk", "45.3dB", "N/A"},
      {"null", nullptr, "N/A"},
      {"list of texts", Json::array({"1.5", "2"}), Json::array({1.5, 2.0})},
      {"list with a bad element", Json::array({"1.5", "x"}), "N/A"},
      {"empty list", Json::array(), Json::array()},
      {"booleans in a list", Json::array({true, false}), Json::array({1.0, 0.0})},
      {"boolean stays boolean", true, true},
  };
  for (const auto& c : cases) {
    auto v = make_value<SpectrumValue>("31.5", c.raw);
    EXPECT_EQ(v->value(), c.expected) << c.label;
    EXPECT_EQ(v->originalValue(), v->value()) << c.label;
    EXPECT_EQ(v->originalUnit(), v->unit()) << c.label;
    EXPECT_EQ(v->value().type(), c.expected.type()) << c.label;
  }
  // A whole number is read as a real.
  auto whole = make_value<Leq>(Json(45));
  EXPECT_TRUE(whole->value().is_number_float());
  // Built without a value: the default does not read.
  EXPECT_EQ(make_value<Leq>()->value(), "N/A");
}

struct RoundCase {
  double x;
  int sig;
  Json expected;
};

TEST(ValueRounding, RoundSigKeepsIntegerPartAndCutsFraction) {
  const RoundCase cases[] = {
      {45.0, 2, 45},           {12.3456, 2, 12.35}, {12.3456, 3, 12.346}, {3.14159, 2, 3.14},
      {0.0012345, 2, 0.0012},  {-7.891, 2, -7.89}, {-0.04567, 2, -0.046}, {123.0004567, 2, 123.00046},
      {0.125, 2, 0.12},        {0.375, 2, 0.38},   {2.675, 2, 2.67},      {99.999, 2, 100.0},
      {0.5, 2, 0.5},
  };
  for (const auto& c : cases) {
    Json r = Value::round_sig(c.x, c.sig);
    EXPECT_EQ(r, c.expected) << c.x;
    EXPECT_EQ(r.is_number_integer(), c.expected.is_number_integer()) << c.x;
  }
  EXPECT_THROW(Value::round_sig("N/A"), std::exception);
  EXPECT_THROW(Value::round_sig(Json::array({1.0})), std::exception);
  EXPECT_THROW(Value::round_sig(nullptr), std::exception);
  EXPECT_THROW(Value::round_sig(std::numeric_limits<double>::infinity()), std::exception);
  EXPECT_THROW(Value::round_sig(std::nan("")), std::exception);
}

TEST(ValueEquality, SoundAndVibrationResultsCompareByName) {
  auto g = setup_afc();
  g->filters[2] = "A";
  auto p1 = make_value<Leq>("40", g, 1);
  auto p2 = make_value<Leq>("50", g, 2);
  ASSERT_EQ(p1->name(), "LAeq");
  ASSERT_EQ(p2->name(), "LAeq");
  EXPECT_TRUE(*p1 == *p2);
  EXPECT_EQ(p1->hash(), p2->hash());
  EXPECT_EQ(p1->hash(), KeyedStringHash{}("LAeq"));  // the hash of its name

  auto rms = make_value<RMS>("100", nullptr, 1);
  EXPECT_TRUE(*rms == std::string_view("RMS X"));
  EXPECT_FALSE(*rms == std::string_view("rms x"));
  // Different classes with the same name are one result.
  auto a8 = make_value<A8>("1", nullptr, 1);
  auto a8z = make_value<A8>("2", nullptr, 3);
  EXPECT_TRUE(*a8 == *a8z);

  // Bands and weather readings are equal only to themselves...
  auto band1 = make_value<SpectrumValue>("1.0k", 1.0);
  auto band2 = make_value<SpectrumValue>("1.0k", 1.0);
  EXPECT_FALSE(*band1 == *band2);
  EXPECT_TRUE(*band1 == *band1);
  EXPECT_TRUE(*band1 == std::string_view("1.0k"));
  auto wind1 = make_value<WindSpeed>(3.5);
  auto wind2 = make_value<WindSpeed>(3.5);
  EXPECT_FALSE(*wind1 == *wind2);
  EXPECT_TRUE(*wind1 == std::string_view("Wind speed"));
  // ...but a measurement value of the same name decides, on either side.
  auto bandNamedLAeq = make_value<SpectrumValue>("LAeq", 1.0);
  EXPECT_TRUE(*p1 == *bandNamedLAeq);
  EXPECT_TRUE(*bandNamedLAeq == *p1);

  std::unordered_set<std::string> names{p1->name(), p2->name(), rms->name()};
  EXPECT_EQ(names.size(), 2u);
}

TEST(ValueForms, GetLookupAndText) {
  auto v = make_value<Leq>("45.3", setup_afc(), 1);
  Json g = v->get();
  ASSERT_EQ(g.size(), 3u);
  auto it = g.begin();
  EXPECT_EQ(it.key(), "name");
  EXPECT_EQ((++it).key(), "value");
  EXPECT_EQ((++it).key(), "unit");
  EXPECT_EQ(g["name"], "LAeq");
  EXPECT_EQ(g["value"], 45.3);
  EXPECT_EQ(g["unit"], "dB");

  EXPECT_EQ(v->lookup("value"), 45.3);
  EXPECT_EQ(v->lookup("name"), "LAeq");
  EXPECT_TRUE(v->lookup("Value").is_null());
  EXPECT_TRUE(v->lookup(1).is_null());

  EXPECT_EQ(v->text(), "LAeq45.3dB");
  EXPECT_EQ(make_value<Leq>("x", setup_afc(), 1)->text(), "LAeqN/AdB");
  EXPECT_EQ(make_value<Leq>("45", setup_afc(), 1)->text(), "LAeq45.0dB");
  EXPECT_EQ(make_value<SpectrumValue>("1.0k", Json::array({1.5, 2.25}))->text(), "1.0k[1.5, 2.25]dB");
  auto converted = make_value<RMS>("120", nullptr, 1);
  UnitConverter::convert(*converted, std::string(kUnitVelocity));
  EXPECT_EQ(converted->text(), "RMS X1mm/s");
}

struct NameCase {
  const char* letter;
  int profile;
  const char* expected;
};

TEST(SoundNames, NamesFollowTheProfileSetup) {
  auto g0 = setup_afc(0);
  auto g1 = setup_afc(1);
  for (auto* g : {g0.get(), g1.get()}) {
    g->rollingtimes = {900, 3600};
    // Profile 2: no filter, detector F, zero integration entry.
    g->detectors[2] = "F";
    g->LEQIntegration[2] = 0;
    g->peakfilters[2] = "Z";
    // Profile 3: filter LF with detector F.
    g->filters[3] = "LF";
    g->detectors[3] = "F";
  }
  g1->detectors[5] = "S";
  g1->filters[5] = "A";
  g1->LEQIntegration[5] = 1;
  struct Row {
    std::shared_ptr<MeasurementGeneral> g;
    NameCase c;
  };
  const Row rows[] = {
      {g0, {"R", 1, "LAeq"}},     {g1, {"R", 1, "LAFeq"}},     {g0, {"P", 1, "LCpeak"}},
      {g0, {"M", 1, "LAFmax"}},   {g0, {"N", 1, "LAFmin"}},    {g0, {"S", 1, "LAF"}},
      {g0, {"U", 1, "LAE"}},      {g1, {"U", 1, "LAFE"}},      {g0, {"Y", 1, "Ltm3(P1)"}},
      {g0, {"Z", 1, "LAFTeq"}},   {g0, {"g", 1, "LAeq,15m"}},  {g1, {"g", 1, "LAFeq,15m"}},
      {g0, {"G", 1, "LAeq,1h"}},  {g1, {"g", 5, "LASeq,15m"}}, {g1, {"G", 5, "LASeq,1h"}},
      {g0, {"R", 2, "Leq"}},      {g0, {"M", 2, "LFmax"}},     {g0, {"N", 2, "LFmin"}},
      {g0, {"S", 2, "LF"}},       {g0, {"U", 2, "LE"}},        {g0, {"Z", 2, "LFTeq"}},
      {g0, {"g", 2, "Leq,15m"}},  {g0, {"P", 2, "LZpeak"}},    {g0, {"Y", 2, "Ltm3(P2)"}},
      {g0, {"M", 3, "LLFFmax"}},  {g0, {"R", 3, "LLFeq"}},
      {g1, {"R", 4, "Leq"}},  // no setup entry at all for profile 4
  };
  auto map = MeasurementMapFactory::create("410");
  for (const auto& row : rows) {
    const auto* entry = (*map)[row.c.letter];
    ASSERT_NE(entry, nullptr) << row.c.letter;
    auto v = entry->make(Json("50.1"), row.g, row.c.profile);
    EXPECT_EQ(v->name(), row.c.expected) << row.c.letter << " profile " << row.c.profile;
    EXPECT_EQ(v->unit(), "dB");
    EXPECT_EQ(v->get().size(), 3u);
  }
  // Values keep the setup they were named from, but the name is fixed.
  auto v = make_value<Leq>("1", g0, 1);
  g0->filters[1] = "C";
  EXPECT_EQ(v->name(), "LAeq");
}

TEST(SoundNames, MissingProfileSetupGivesEmptyParts) {
  auto v = make_value<Lmax>("1");
  EXPECT_EQ(v->profile(), -1);
  EXPECT_EQ(v->filtr(), "");
  EXPECT_EQ(v->detector(), "");
  EXPECT_EQ(v->filtrpeak(), "");
  EXPECT_EQ(v->name(), "Lmax");
  EXPECT_EQ(v->general(), MeasurementValue::default_general());
}

TEST(RollingValues, RollingTimeText) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {30, "30s"},   {59, "59s"},       {60, "1m"},     {90, "1m30s"}, {900, "15m"}, {1800, "30m"},
      {3600, "1h"},  {3630, "1h30s"},   {3661, "1h1m1s"}, {5400, "1h30m"}, {86400, "24h"}, {0, "N/A"},
      {-5, "N/A"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(Rolling::rolling_time_text(seconds), text) << seconds;
  auto g = setup_afc();
  g->rollingtimes = {0};
  EXPECT_EQ(make_value<Rolling>("1", g, 1, 0)->name(), "LAeq,N/A");
}

TEST(RollingValues, TooFewRollingTimesFailConstruction) {
  auto one = setup_afc();
  one->rollingtimes = {900};
  EXPECT_EQ(make_value<Rolling>("1", one, 1, 0)->name(), "LAeq,15m");
  try {
    make_value<Rolling>("1", one, 1, 1);
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "no rolling time num 1");
  }
  auto none = setup_afc();
  for (int num : {0, 1}) {
    try {
      make_value<Rolling>("1", none, 1, num);
      FAIL() << "expected a failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "no rolling time num " + std::to_string(num));
    }
  }
  // Two rolling times of one length name both results alike.
  auto same = setup_afc();
  same->rollingtimes = {900, 900};
  EXPECT_TRUE(*make_value<Rolling>("1", same, 1, 0) == *make_value<Rolling>("2", same, 1, 1));
}

TEST(VibrationNames, ResultNameAndAxis) {
  struct Case {
    ValuePtr v;
    const char* name;
    const char* unit;
  };
  const Case cases[] = {
      {make_value<RMS>("1", nullptr, 1), "RMS X", "dB"},
      {make_value<RMS>("1", nullptr, 3), "RMS Z", "dB"},
      {make_value<RMS>("1", nullptr, 4), "RMS", "dB"},
      {make_value<RMS>("1"), "RMS", "dB"},
      {make_value<RMS>("1", nullptr, 0), "RMS", "dB"},
      {make_value<aw>("1", nullptr, 3), "aw Z", "dB"},
      {make_value<PeakVector>("1", nullptr, 2), "Peak Vector Y", "dB"},
      {make_value<awv>("1", nullptr, 1), "awv X", "dB"},
      {make_value<P_P>("1", nullptr, 2), "P-P Y", "dB"},
      {make_value<Max>("1", nullptr, 1), "Max X", "dB"},
      {make_value<CRF>("1", nullptr, 2), "CRF Y", "dB"},
      {make_value<aren>("1", nullptr, 3), "aren Z", "dB"},
      {make_value<VDVR>("1", nullptr, 1), "VDVR X", "dB"},
      {make_value<VDV>("1", nullptr, 1), "VDV X", "dB"},
      {make_value<msdv>("1", nullptr, 2), "msdv Y", "dB"},
      {make_value<A8>("1", nullptr, 1), "A8", "dB"},
      {make_value<A8>("1", nullptr, 3), "A8", "dB"},
      {make_value<CExp>("1", nullptr, 2), "CExp", "dB"},
      {make_value<DF>("12.5", nullptr, 1), "DF X", "Hz"},
      // A fixed-name class ignores a given name; a unit option is taken.
      {make_value<Peak>("1", nullptr, 2, "RMS"), "Peak Y", "dB"},
      {make_value<Peak>("1", nullptr, 2, "", "Hz"), "Peak Y", "Hz"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v->name(), c.name) << c.v->class_name();
    EXPECT_EQ(c.v->unit(), c.unit) << c.v->class_name();
    EXPECT_EQ(c.v->originalUnit(), c.unit) << c.v->class_name();
  }
  auto a = make_value<aw>("1", nullptr, 3);
  EXPECT_EQ(a->resultName(), "RMS");
  EXPECT_EQ(a->class_name(), "aw");
  EXPECT_EQ(make_value<RMS>("?", nullptr, 1)->value(), "N/A");
}

TEST(VibrationNames, CalculateValueConvertsToVelocity) {
  for (auto v : {std::static_pointer_cast<RMS>(make_value<RMS>("110", nullptr, 1)),
                 std::static_pointer_cast<RMS>(make_value<aw>("110", nullptr, 1))}) {
    v->calculateValue(Json("ignored"));
    EXPECT_EQ(v->unit(), "mm/s");
    EXPECT_EQ(v->value(), 0.32);
    EXPECT_EQ(v->originalValue(), 110.0);
  }
}

TEST(SpectrumBands, LabelValueAndUnit) {
  auto band = make_value<SpectrumValue>("1.0k", "45.25");
  EXPECT_EQ(band->name(), "1.0k");
  EXPECT_EQ(band->value(), 45.25);
  EXPECT_EQ(band->unit(), "dB");
  EXPECT_EQ(band->get(), (Json{{"name", "1.0k"}, {"value", 45.25}, {"unit", "dB"}}));
  EXPECT_EQ(make_value<SpectrumValue>("Total A", "x")->value(), "N/A");

  auto linear = make_value<SpectrumValue>("31.5", 1.0, "mm/s");
  UnitConverter::convert(*linear, std::string(kUnitAcceleration));
  EXPECT_EQ(linear->value(), 1.0);
  EXPECT_EQ(linear->unit(), "mm/s");

  auto single = make_value<SpectrumValueVibrations>("8.0", 80.0);
  EXPECT_EQ(single->value(), Json::array({80.0}));

  auto axes = make_value<SpectrumValueVibrations>("8.0", Json::array({100.0, 110.0, 120.0}));
  axes->change_unit("mm/s");
  EXPECT_EQ(axes->value(), Json::array({0.1, 0.32, 1}));
  EXPECT_TRUE(axes->value()[2].is_number_integer());
  EXPECT_EQ(axes->unit(), "mm/s");
  axes->change_unit("dB");
  EXPECT_EQ(axes->value(), Json::array({100.0, 110.0, 120.0}));
  EXPECT_EQ(axes->unit(), "dB");
}

TEST(WeatherValues, FixedNamesAndUnits) {
  struct Case {
    ValuePtr v;
    const char* name;
    const char* unit;
  };
  const Case cases[] = {
      {make_value<WindDirection>(180.0), "Wind direction", "\u00b0"},
      {make_value<WindSpeed>(3.5), "Wind speed", "m/s"},
      {make_value<Pressure>(1013.2), "Pressure", "hPa"},
      {make_value<Humidity>(55.0), "Humidity", "%"},
      {make_value<Temperature>(21.5), "Temperature", "\u00b0C"},
      {make_value<DewPoint>(8.0), "Dew point", "\u00b0C"},
      {make_value<RainAccumulation>(1.2), "Rain accumulation", "mm"},
      {make_value<RainIntensity>(0.4), "Rain intensity", "mm/h"},
      {make_value<RainFlag>(true), "Rain flag", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v->name(), c.name);
    EXPECT_EQ(c.v->unit(), c.unit);
    EXPECT_FALSE(c.v->is_measurement_value());
  }
  EXPECT_EQ(make_value<WindSpeed>(3.5)->get(), (Json{{"name", "Wind speed"}, {"value", 3.5}, {"unit", "m/s"}}));
  auto flag = make_value<RainFlag>(true);
  EXPECT_TRUE(flag->value().is_boolean());
  EXPECT_EQ(flag->value(), true);
  auto bad = make_value<Temperature>("warm");
  EXPECT_EQ(bad->value(), "N/A");
  EXPECT_EQ(bad->name(), "Temperature");
  // Weather readings never convert.
  auto t = make_value<Temperature>(21.5);
  UnitConverter::convert(*t, std::string(kUnitVelocity));
  EXPECT_EQ(t->value(), 21.5);
  EXPECT_EQ(t->unit(), "\u00b0C");
}

TEST(ValueCopies, CloneIsIndependent) {
  ValuePtr original = make_value<RMS>("110", nullptr, 2);
  ValuePtr copy = original->clone();
  EXPECT_EQ(copy->class_name(), "RMS");
  EXPECT_EQ(copy->name(), "RMS Y");
  UnitConverter::convert(*copy, std::string(kUnitVelocity));
  EXPECT_EQ(copy->unit(), "mm/s");
  EXPECT_EQ(original->unit(), "dB");
  EXPECT_EQ(original->value(), 110.0);
}

}  // namespace
}  // namespace quillon
