// Spectrum band labels and the layouts of the spectrum arrays per model.
#include <gtest/gtest.h>

#include "Measurement/DeviceBuffer.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/Measurement.h"
#include "Measurement/MeasurementHistory.h"
#include "Measurement/MeasurementTestUtil.h"
#include "Measurement/SpectrumLabel.h"
#include "Measurement/SpectrumParser.h"
#include "Measurement/SpectrumValue.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using test::f32;

// A live record's bands as the named values they stand for: what its
// spectrum reply shows, band by band.
std::vector<HistoryValue> spectrum_values(const HistorySample& sample) {
  const HistorySpectrum& bands = sample.bands;
  std::vector<HistoryValue> values;
  // The layout pointer is followed only after this check; a sample without bands yields an empty
  // list.
  if (bands.empty()) return values;
  for (const auto& band : *bands.layout) {
    Json level;
    // Whether a band is a list is asked of the band and not taken from its number of levels: a
    // vibration band with a single level is still shown as a list of one, and must not turn into a
    // plain number.
    if (bands.is_list(band)) {
      level = Json::array();
      for (int axis = 0; axis < HistorySpectrum::level_count(band); ++axis) level.push_back(bands.level(band, axis));
    } else {
      level = bands.level(band, 0);
    }
    values.push_back(HistoryValue{band.label, std::move(level), band_unit()});
  }
  return values;
}

TEST(SpectrumLabels, TablesBySizeAndModel) {
  const SpectrumLabel l;
  struct Case {
    int size;
    int index;
    const char* type;
    const char* label;
  };
  // Size, index and model together pick the label. On the 410 the 108 entries are three runs of
  // 36, so index 37 is 37 - 36 = 1, "0.125", and both 35 and 107 end a run with the total. "4105"
  // still finds the 410 table, but "7401" does not find the one of the 740. An unknown size, a
  // negative index or one past the end gives an empty label and no exception.
  const Case cases[] = {
      {38, 0, "", "8.0"},         {38, 37, "", "Total Z"},       {38, 37, "410", "Total Z"},
      {38, 0, "740", "8.0"},      {12, 12, "", ""},              {12, 13, "", ""},
      {12, -1, "", ""},           {12, 0, "", "31.5"},           {14, 0, "410", "16.0"},
      {48, 45, "740", "Total A"}, {93, 45, "740", "25.0k"},      {93, 0, "745", "0.8"},
      {51, 47, "740", "40.0k"},   {108, 35, "410", "Total BL Wm"}, {108, 37, "410", "0.125"},
      {108, 107, "410", "Total BL Wm"}, {42, 11, "410", "BL Wf"}, {42, 14, "410", ""},
      {42, 0, "4105", "0.125"},   {93, 0, "7401", ""},           {20, 0, "875", ""},
      {20, 0, "", ""},            {31, 19, "", "1.60k"},         {34, 19, "", "1.6k"},
      {125, 72, "", "1.30k"},     {64, 37, "", "1.50k"},         {7, 6, "", "4.0k"},
      {21, 20, "", "5.0k"},       {13, 9, "", "16.0k"},          {18, 0, "", "1.0"},
      {19, 15, "", "31.5k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.getLabel(c.size, c.index, c.type), c.label) << c.size << "/" << c.index << "/" << c.type;
  }
  // Every size table is exactly as long as its size.
  for (int size : {7, 12, 13, 14, 18, 19, 21, 31, 34, 38, 48, 51, 64, 125}) {
    for (int i = 0; i < size; ++i) EXPECT_NE(l.getLabel(size, i), "") << size << "/" << i;
    EXPECT_EQ(l.getLabel(size, size), "") << size;
  }
}

TEST(SpectrumLabels, ComputedFractionalOctaveLabels) {
  const SpectrumLabel l;
  struct Case {
    int index;
    int octave;
    bool full;
    const char* label;
  };
  // At twelve bands per octave, twelve steps about double the frequency: index 16 is 51.6 and
  // index 28 is 103.0. From 1000 up the label changes to k, between index 67 ("972.0") and 68
  // ("1.03k"), and at least one decimal stays, as in "13.0k". The full range starts far lower, at
  // 0.729 instead of 20.5. An octave division of 3 has no computed labels and gives an empty
  // string.
  const Case cases[] = {
      {0, 12, false, "20.5"},  {2, 12, false, "23.0"},   {16, 12, false, "51.6"}, {28, 12, false, "103.0"},
      {67, 12, false, "972.0"}, {68, 12, false, "1.03k"}, {72, 12, false, "1.3k"}, {112, 12, false, "13.0k"},
      {121, 12, false, "21.8k"}, {0, 12, true, "0.729"},  {0, 6, false, "21.1"},  {57, 6, false, "15.0k"},
      {0, 6, true, "0.75"},    {5, 3, false, ""},        {0, 3, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l.calculate875Label(c.index, c.octave, c.full), c.label) << c.index << "/" << c.octave;
  }
}

// Levels rise by 0.5 per entry, so no two are equal and a value taken from the wrong axis or band
// shows up in the comparisons.
std::vector<double> levels(int n, double start = 40.0) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(f32(start + i * 0.5));
  return v;
}
// Appends the two numbers that end a spectrum array: first the line separation, then the FFT flag.
// The parser does not count them as levels, so levels(38) with a tail is 40 numbers long but uses
// the labels for size 38.
std::vector<double> with_tail(std::vector<double> v, double separation, double fft) {
  v.push_back(f32(separation));
  v.push_back(f32(fft));
  return v;
}
std::vector<std::string> names(const std::vector<ValuePtr>& bands) {
  std::vector<std::string> out;
  for (const auto& b : bands) out.push_back(b->name());
  return out;
}

TEST(SpectrumParsing, NothingToLabel) {
  EXPECT_TRUE(SpectrumParser::parse(std::nullopt, "410").empty());
  for (const char* type : {"740", "870", "875", "630"}) {
    // Fractional octave types need the setup to choose their range. With a null setup the result
    // is empty for each of these models, even for the 630 in vibration mode, which throws for a
    // spectrum without such a type.
    EXPECT_TRUE(SpectrumParser::parse(with_tail(levels(10), 0, 0), type, false, "1/12 Octave", nullptr).empty());
    EXPECT_TRUE(SpectrumParser::parse(with_tail(levels(10), 0, 0), type, true, "1/6 Octave", nullptr).empty());
  }
  // One number cannot hold the two-number tail and throws. A tail with no levels before it is a
  // valid, empty spectrum for the 630.
  EXPECT_THROW(SpectrumParser::parse(std::vector<double>{1.0}, "630"), std::out_of_range);
  EXPECT_TRUE(SpectrumParser::parse(with_tail({}, 0, 0), "630").empty());
}

TEST(SpectrumParsing, Rz410ThreeAxes) {
  auto input = with_tail(levels(108), 0, 0);
  for (bool vib : {true, false}) {
    // The 108 levels are stored axis after axis, not band after band, so band 0 collects entries
    // 0, 36 and 72. The vibration flag changes the class of the values but not this layout.
    auto bands = SpectrumParser::parse(input, "410", vib);
    ASSERT_EQ(bands.size(), 36u);
    for (int i = 0; i < 36; ++i) {
      EXPECT_EQ(bands[i]->name(), SpectrumLabel().getLabel(108, i, "410"));
      EXPECT_EQ(bands[i]->value(), Json::array({input[i], input[i + 36], input[i + 72]}));
      EXPECT_EQ(bands[i]->unit(), "dB");
      EXPECT_EQ(bands[i]->class_name(), vib ? "SpectrumValueVibrations" : "SpectrumValue");
    }
    EXPECT_EQ(bands.back()->name(), "Total BL Wm");
  }
  // Another count: single values for sound, unsupported for vibration.
  auto input42 = with_tail(levels(42), 0, 0);
  // Written as try and catch because the message is checked too, which EXPECT_THROW cannot do.
  try {
    SpectrumParser::parse(input42, "410", true);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported vibration spectrum");
  }
  auto sound = SpectrumParser::parse(input42, "410", false);
  ASSERT_EQ(sound.size(), 42u);
  EXPECT_EQ(sound[11]->name(), "BL Wf");
  // A band without a label is not dropped: index 20 has a blank name and keeps its level, so
  // positions in the result still match those in the input.
  EXPECT_EQ(sound[20]->name(), "");
  EXPECT_EQ(sound[20]->value(), input42[20]);
}

TEST(SpectrumParsing, Rz740BandSpectrumOffsets) {
  struct Case {
    double separation;
    int offset;
  };
  // The separation names the first band and so fixes where in the 740 table the labels start.
  // Offset 0 is "0.8" and offset 1 is "1.0", which is why a separation of 1.0 labels its first two
  // bands "1.0" and "1.25".
  const Case cases[] = {{1.0, 1}, {0.8, 0}, {1.6, 3}, {3.15, 6}, {6.3, 9}, {20.0, 14}};
  for (const auto& c : cases) {
    // 17 / 3 is 5 in whole numbers, so each axis has five bands and the last two levels are
    // ignored. Band 0 takes entries 0, 5 and 10.
    auto raw = levels(17);  // 3 x 5 levels and two left over
    auto bands = SpectrumParser::parse(with_tail(raw, c.separation, 0), "740", true);
    ASSERT_EQ(bands.size(), 5u) << c.separation;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(bands[i]->name(), SpectrumLabel().getLabel(17, i + c.offset, "740")) << c.separation;
      EXPECT_EQ(bands[i]->value(), Json::array({raw[i], raw[i + 5], raw[i + 10]}));
    }
  }
  EXPECT_EQ(names(SpectrumParser::parse(with_tail(levels(6), 1.0, 0), "745", true)),
            (std::vector<std::string>{"1.0", "1.25"}));
  // A separation of 0.9 matches no starting band. It fails with no levels as well, so the offset
  // is looked up even when there is nothing to label.
  for (int n : {9, 0}) {
    try {
      SpectrumParser::parse(with_tail(levels(n), 0.9, 0), "745", true);
      FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error getting 740 label offset");
    }
  }
}

TEST(SpectrumParsing, FftLines) {
  auto raw = levels(9);
  auto rz745 = SpectrumParser::parse(with_tail(raw, 12.5, 1), "745", true);
  EXPECT_EQ(names(rz745), (std::vector<std::string>{"0.0", "12.5", "25.0"}));
  EXPECT_EQ(rz745[0]->value(), Json::array({raw[0], raw[3], raw[6]}));
  EXPECT_EQ(rz745[2]->value(), Json::array({raw[2], raw[5], raw[8]}));

  // These models show one decimal, and an exact half goes to the even digit: 6.25 becomes "6.2"
  // while 18.75 becomes "18.8".
  EXPECT_EQ(names(SpectrumParser::parse(with_tail(levels(12), 6.25, 1), "740", true)),
            (std::vector<std::string>{"0.0", "6.2", "12.5", "18.8"}));
  // 0.8 is also a valid starting band, but the FFT flag decides, and the labels are multiples of
  // the separation instead of table entries.
  EXPECT_EQ(names(SpectrumParser::parse(with_tail(levels(12), 0.8, 1), "740", true)),
            (std::vector<std::string>{"0.0", "0.8", "1.6", "2.4"}));

  auto raw5 = levels(5);
  // The FFT flag in the tail outranks the spectrum type, so "1/6 Octave" gives the same line
  // labels as "FFT". The last of the five levels is the total, which leaves four lines from 0.0 to
  // 18.75.
  for (const char* spectrumType : {"FFT", "1/6 Octave"}) {
    auto rz870 = SpectrumParser::parse(with_tail(raw5, 6.25, 1), "870", false, spectrumType,
                                       std::make_shared<MeasurementGeneral>());
    EXPECT_EQ(names(rz870), (std::vector<std::string>{"0.0", "6.25", "12.5", "18.75", "Total"})) << spectrumType;
    EXPECT_EQ(rz870.back()->value(), raw5[4]);
  }
  EXPECT_EQ(names(SpectrumParser::parse(with_tail(levels(5), 12.5, 1), "875")),
            (std::vector<std::string>{"0.0", "12.5", "25.0", "37.5", "Total"}));
  // The total is taken from the last level, so an FFT spectrum without levels throws here, unlike
  // the empty spectrum of the 630.
  EXPECT_THROW(SpectrumParser::parse(with_tail({}, 12.5, 1), "875"), std::out_of_range);

  // Two decimals with halves going to the even digit: 0.125 gives "0.12" and 0.375 gives "0.38". A
  // trailing zero is cut, but one decimal always stays, as in "0.0".
  const std::pair<double, const char*> lineCases[] = {{0.125, "0.12"}, {0.375, "0.38"}, {18.75, "18.75"}, {0.0, "0.0"}};
  for (const auto& [x, text] : lineCases) EXPECT_EQ(SpectrumParser::line_label(x, 2), text);
}

TEST(SpectrumParsing, Rz875FractionalOctaves) {
  auto raw = levels(20);
  auto noBand = std::make_shared<MeasurementGeneral>();
  auto bands = SpectrumParser::parse(with_tail(raw, 0, 0), "875", false, "1/6 Octave", noBand);
  ASSERT_EQ(bands.size(), 20u);
  // The last three of the 20 levels are the totals A, C and Z, so 17 bands get computed labels.
  // Without a band in the setup the full range is used, hence the true passed here.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(bands[i]->name(), SpectrumLabel().calculate875Label(i, 6, true));
  EXPECT_EQ(bands[17]->name(), "Total A");
  EXPECT_EQ(bands[18]->name(), "Total C");
  EXPECT_EQ(bands[19]->name(), "Total Z");
  EXPECT_EQ(bands[19]->value(), raw[19]);

  auto audio = std::make_shared<MeasurementGeneral>();
  audio->other["band"] = "Audio";
  auto twelfth = SpectrumParser::parse(with_tail(raw, 0, 0), "875", false, "1/12 Octave", audio);
  EXPECT_EQ(twelfth[0]->name(), "20.5");
  EXPECT_EQ(twelfth[16]->name(), "51.6");
  auto full = std::make_shared<MeasurementGeneral>();
  full->other["band"] = "Full";
  EXPECT_EQ(SpectrumParser::parse(with_tail(raw, 0, 0), "870", false, "1/12 Octave", full)[0]->name(), "0.729");
  // Two levels are fewer than the three totals a fractional octave spectrum must end with, so this
  // throws.
  EXPECT_THROW(SpectrumParser::parse(with_tail(levels(2), 0, 0), "875", false, "1/6 Octave", noBand),
               std::out_of_range);

  // In vibration mode every band and total is a one-level list.
  auto vib = SpectrumParser::parse(with_tail(raw, 0, 0), "870", true, "1/6 Octave", noBand);
  for (const auto& b : vib) {
    EXPECT_EQ(b->class_name(), "SpectrumValueVibrations");
    EXPECT_EQ(b->value().size(), 1u);
  }
  // Any other spectrum type: labels from the size tables.
  auto third = SpectrumParser::parse(with_tail(levels(38), 0, 0), "875", false, "1/3 Octave", noBand);
  EXPECT_EQ(third.front()->name(), "8.0");
  EXPECT_EQ(third.back()->name(), "Total Z");
}

TEST(SpectrumParsing, OtherModels) {
  // Only the exact model text selects the 740 rules. "RZ740" and " 740" are handled like any other
  // model: labels by size for sound, and an exception for vibration.
  for (const char* type : {"860", "RZ740", " 740", "630"}) {
    auto sound = SpectrumParser::parse(with_tail(levels(34), 0, 0), type);
    ASSERT_EQ(sound.size(), 34u);
    EXPECT_EQ(sound[0]->name(), "20.0");
    EXPECT_EQ(sound[0]->class_name(), "SpectrumValue");
    EXPECT_THROW(SpectrumParser::parse(with_tail(levels(34), 0, 0), type, true), std::runtime_error);
  }
}

// A thread that asks for a layout again gets the one it built last only
// while nothing it was built from has changed: each step here changes one.
TEST(SpectrumParsing, ALayoutIsBuiltAnewWhenOneOfItsInputsChanges) {
  auto audio = std::make_shared<MeasurementGeneral>();
  audio->other["band"] = "Audio";
  auto full = std::make_shared<MeasurementGeneral>();
  full->other["band"] = "Full";
  struct Step {
    std::size_t count;
    double separation;
    bool fft;
    const char* type;
    bool vibration;
    const char* spectrumType;
    std::shared_ptr<const MeasurementGeneral> general;
    std::size_t bands;
    std::size_t band;
    const char* label;
  };
  // Rows run in order on one thread, so an outdated layout would show as a wrong size or label.
  // Halving the separation turns "6.25" into "3.12", and swapping the audio setup for the full one
  // turns "20.5" into "0.729" with all else equal. The same fractional octave request with a null
  // setup has no bands.
  const Step steps[] = {
      {5, 6.25, true, "870", false, "FFT", nullptr, 5, 1, "6.25"},
      {5, 6.25, true, "870", false, "FFT", nullptr, 5, 1, "6.25"},  // asked again
      {5, 3.125, true, "870", false, "FFT", nullptr, 5, 1, "3.12"},
      {6, 3.125, true, "870", false, "FFT", nullptr, 6, 5, "Total"},
      {9, 3.125, true, "740", false, "FFT", nullptr, 3, 1, "3.1"},
      {9, 3.125, true, "740", true, "FFT", nullptr, 3, 1, "3.1"},
      {20, 0, false, "875", false, "1/12 Octave", audio, 20, 0, "20.5"},
      {20, 0, false, "875", false, "1/12 Octave", full, 20, 0, "0.729"},
      {20, 0, false, "875", false, "1/6 Octave", full, 20, 17, "Total A"},
      {20, 0, false, "875", false, "1/6 Octave", nullptr, 0, 0, ""},
      {34, 0, false, "860", false, "", nullptr, 34, 0, "20.0"},
  };
  for (const auto& s : steps) {
    const auto layout =
        SpectrumParser::layout(s.count, s.separation, s.fft, s.type, s.vibration, s.spectrumType, s.general);
    ASSERT_EQ(layout->size(), s.bands) << s.type << " " << s.count;
    // An empty layout has no band to look at, and indexing it would read out of bounds.
    if (s.bands == 0) continue;
    EXPECT_EQ((*layout)[s.band].label, s.label) << s.type << " " << s.count << " " << s.separation;
  }
}

// A fleet of a few models polls them in turn: each layout is built once,
// not again at each change of model.
TEST(SpectrumParsing, AThreadKeepsTheLayoutsOfAMixedFleet) {
  auto octaves = [] { return SpectrumParser::layout(31, 0, false, "870", false, "1/3 Octave", nullptr); };
  auto lines = [] { return SpectrumParser::layout(5, 6.25, true, "870", false, "FFT", nullptr); };
  auto axes = [] { return SpectrumParser::layout(9, 3.125, true, "740", true, "FFT", nullptr); };
  // These three pointers keep the first layouts alive. The comparisons below are between pointers,
  // so they show that the same object came back and not just an equal one; while it is held, its
  // address cannot be used again for a new layout.
  const auto first = octaves();
  const auto second = lines();
  const auto third = axes();
  // The three requests take turns, so remembering only the latest layout would fail at the first
  // comparison.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(octaves(), first);
    EXPECT_EQ(lines(), second);
    EXPECT_EQ(axes(), third);
  }
  EXPECT_NE(first, second);
}

// What the history keeps of a record's spectrum is what its spectrum reply
// shows: the same labels, levels and unit, band by band, in every layout.
TEST(SpectrumParsing, HistoryKeepsTheBandsTheReplyShows) {
  struct Case {
    const char* type;
    MeasurementType kind;
    std::vector<double> spectrum;
    Json spectrumtype;
  };
  const Case cases[] = {
      {"870", MeasurementType::SOUND, with_tail(levels(5), 6.25, 1), 3},
      {"870", MeasurementType::SOUND, with_tail(levels(31), 0, 0), 1},
      {"630", MeasurementType::SOUND, with_tail(levels(12), 0, 0), 1},
      {"740", MeasurementType::VIBRATION, with_tail(levels(9), 12.5, 1), 3},
      {"740", MeasurementType::VIBRATION, with_tail(levels(48 * 3), 0.8, 0), 1},
      {"410", MeasurementType::VIBRATION, with_tail(levels(108), 0, 0), 1},
      {"870", MeasurementType::VIBRATION, with_tail(levels(5), 6.25, 1), 3},  // single levels as lists
      {"870", MeasurementType::VIBRATION, with_tail(levels(4), 0, 0), 1},     // unsupported: no bands
  };
  for (const auto& c : cases) {
    Measurement m({.deviceInfo = DeviceInfo("5", c.type), .general = "#1,F2:1,Xa1;", .spectrumval = c.spectrum,
                   .spectrumtype = c.spectrumtype, .measurementType = c.kind});
    // Parsing has to come first: both get_spectrum and history_sample_of below read from the
    // parsed measurement.
    m.parse();
    std::vector<HistoryValue> shown;
    try {
      const auto reply = m.get_spectrum();
      for (const auto& v : *reply.results) shown.push_back({v->name(), v->value(), v->unit()});
    } catch (const std::exception&) {
      // A layout the reply cannot show counts as no bands. history_sample_of is called outside the
      // try block, so for the same record it must return an empty spectrum and not throw.
      shown.clear();
    }
    const HistorySample sample = history_sample_of(m);
    const auto kept = spectrum_values(sample);
    // Fatal on purpose, since the loop below indexes both lists with the size of one.
    ASSERT_EQ(kept.size(), shown.size()) << c.type << " " << c.spectrum.size();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].name, shown[i].name);
      EXPECT_EQ(kept[i].value, shown[i].value) << kept[i].name;
      EXPECT_EQ(kept[i].unit, shown[i].unit);
    }

    // The bands as read come back from the row as those named values, and
    // reach the ring as they would: the same columns and numbers.
    HistorySample named = sample;
    // The same record in its other form: bands held as named values, with the compact form emptied
    // so that the buffer cannot take its numbers from there.
    named.spectrum = kept;
    named.bands = {};
    // The row is written from the compact form but read back into named values, so this also
    // checks that labels, levels and units survive the round trip.
    const auto replayed = decode_history_row(encode_history_sample(sample));
    ASSERT_TRUE(replayed);
    ASSERT_EQ(replayed->spectrum.size(), kept.size()) << c.type;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(replayed->spectrum[i].name, kept[i].name);
      EXPECT_EQ(replayed->spectrum[i].value, kept[i].value) << kept[i].name;
      EXPECT_EQ(replayed->spectrum[i].unit, kept[i].unit);
    }
    // Both buffers share one clock that stands at 1000, so they judge the timestamps 999 and 1000
    // against the same present and can differ only through the form of the sample.
    test::FakeClock clock{1000.0};
    DeviceBuffer asRead(kHistoryCapacity, 3600, clock.handle());
    DeviceBuffer asNamed(kHistoryCapacity, 3600, clock.handle());
    for (double ts : {999.0, 1000.0}) {
      asRead.append(sample, ts);
      asNamed.append(named, ts);
    }
    const auto a = asRead.get_window(2);
    const auto b = asNamed.get_window(2);
    EXPECT_EQ(a.spectrum_cols, b.spectrum_cols) << c.type;
    EXPECT_EQ(a.spectrum_data, b.spectrum_data) << c.type;
    EXPECT_EQ(a.spectrum_units, b.spectrum_units) << c.type;
  }
}

}  // namespace
}  // namespace quillon
