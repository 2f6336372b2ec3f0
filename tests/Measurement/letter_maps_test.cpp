// Result-letter maps per model: letters, order and value classes.
#include <gtest/gtest.h>

#include "Measurement/DeviceMeasurementMap.h"
#include "Measurement/MeasurementMapFactory.h"

namespace quillon {
namespace {

// The two vectors run in parallel: position i of letters and position i of classes describe the
// same map entry, in the order the map hands its entries out.
struct MapCase {
  const char* type;
  bool vibrations;
  std::vector<std::string> letters;
  std::vector<std::string> classes;
};

// Each row is checked on a freshly made map, on the shared one and on a copy whose original is
// gone. A model text or flag that falls back to the general maps is a row like the others.
TEST(LetterMaps, EffectiveTablesPerModel) {
  const std::vector<std::string> sound8 = {"LPeak", "Lmax", "Lmin", "Spl", "Leq", "Sel", "Ltm3", "Ltm5"};
  // The vector is taken by value, so sound8 stays at its eight entries and can serve every sound
  // row.
  auto with = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  const MapCase cases[] = {
      {"410", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}, with(sound8, {"Rolling", "Rolling"})},
      {"630", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}, with(sound8, {"Rolling", "Rolling"})},
      {"740", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}, with(sound8, {"Rolling", "Rolling"})},
      {"870", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"}, with(sound8, {"Rolling", "Rolling"})},
      {"875", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "h"}, with(sound8, {"Rolling", "Rolling"})},
      {"520", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "o", "O"}, with(sound8, {"Rolling", "Rolling"})},
      {"410", true,
       {"R", "P", "M", "Q", "O", "t", "r", "f", "c", "s", "H", "F"},
       {"aw", "Peak", "Max", "P_P", "awv", "VDVR", "aren", "A8", "CExp", "msdv", "VDV", "CRF"}},
      {"740", true, {"R", "P", "M", "Q", "O", "d", "F"}, {"RMS", "Peak", "Max", "P_P", "PeakVector", "DF", "CRF"}},
      {"745", true, {"R", "P", "M", "Q", "O", "d", "F"}, {"RMS", "Peak", "Max", "P_P", "PeakVector", "DF", "CRF"}},
      {"870", true, {"R", "P", "M", "Q", "O"}, {"RMS", "Peak", "Max", "P_P", "PeakVector"}},
      {"875", true, {"R", "P", "M", "Q", "O"}, {"RMS", "Peak", "Max", "P_P", "PeakVector"}},
      {"630", true, {"R", "P", "M", "Q", "O"}, {"RMS", "Peak", "Max", "P_P", "PeakVector"}},
      // Exact texts only: these get the general maps.
      {"0410", true, {"R", "P", "M", "Q", "O"}, {"RMS", "Peak", "Max", "P_P", "PeakVector"}},
      {"875 ", false, {"P", "M", "N", "S", "R", "U", "Y", "Z", "g", "G"}, with(sound8, {"Rolling", "Rolling"})},
  };
  for (const auto& c : cases) {
    // A new map and the one every parse shares read alike.
    const auto made = MeasurementMapFactory::create(c.type, c.vibrations);
    const MeasurementMap& shared = MeasurementMapFactory::shared(c.type, c.vibrations);
    // The addresses are compared, since a map rebuilt on each call would still pass the content
    // checks below.
    EXPECT_EQ(&shared, &MeasurementMapFactory::shared(c.type, c.vibrations));
    // A copy finds its letters in its own table, also once the original is gone.
    auto original = MeasurementMapFactory::create(c.type, c.vibrations);
    // The copy has the plain type MeasurementMap even where the factory made a derived one, so the
    // whole table has to live in the base part.
    const MeasurementMap copied = *original;
    // The original has to go before the checks run, because a look-up that still pointed into its
    // table would otherwise find valid entries and pass.
    original.reset();
    const MeasurementMap* maps[] = {made.get(), &shared, &copied};
    for (const MeasurementMap* map : maps) {
      // Whole vectors are compared, so the same letters in another order fail as well.
      EXPECT_EQ(map->letters(), c.letters) << c.type << " vib " << c.vibrations;
      std::vector<std::string> classes;
      for (const auto& [letter, entry] : map->_map()) classes.push_back(entry.valueClass);
      EXPECT_EQ(classes, c.classes) << c.type << " vib " << c.vibrations;
      // The look-up by character finds what the look-up by text finds.
      for (int ch = 0; ch < 256; ++ch) {
        // The loop counts in int because a char could not hold 256 and the loop would not end.
        // Where char is signed, values above 127 turn negative here, so entry_of must cope with
        // negative characters too.
        const char letter = static_cast<char>(ch);
        // Both look-ups return pointers, so this asks for the very same entry, or null from both
        // when the letter is absent.
        ASSERT_EQ(map->entry_of(letter), (*map)[std::string(1, letter)]) << c.type << " letter " << ch;
      }
    }
  }
}

// Upper and lower case are different letters: in the 410 vibration map R is aw and r is aren,
// while s exists and S does not. An absent letter gives a null pointer, not an exception.
TEST(LetterMaps, LookupIsCaseSensitiveAndNeverFails) {
  auto vib410 = MeasurementMapFactory::create("410", true);
  EXPECT_EQ((*vib410)["R"]->valueClass, "aw");
  EXPECT_EQ((*vib410)["r"]->valueClass, "aren");
  EXPECT_EQ((*vib410)["S"], nullptr);
  EXPECT_EQ((*vib410)["s"]->valueClass, "msdv");

  auto sound = MeasurementMapFactory::create("630");
  // The two rolling letters differ by model (g and G, g and h, o and O), but the first one carries
  // number 0 and the second number 1. Other letters, such as R, carry none.
  EXPECT_EQ((*sound)["g"]->rollingNum, 0);
  EXPECT_EQ((*sound)["G"]->rollingNum, 1);
  EXPECT_FALSE((*sound)["R"]->rollingNum.has_value());
  for (const char* missing : {"h", "o", "O", ""}) EXPECT_EQ((*sound)[missing], nullptr) << missing;
  auto vib = MeasurementMapFactory::create("630", true);
  for (const char* missing : {"d", "t", ""}) EXPECT_EQ((*vib)[missing], nullptr) << missing;
  EXPECT_EQ((*MeasurementMapFactory::create("870"))["G"], nullptr);
  auto rz520 = MeasurementMapFactory::create("520");
  EXPECT_EQ((*rz520)["g"], nullptr);
  EXPECT_EQ((*rz520)["G"], nullptr);
  EXPECT_EQ((*rz520)["o"]->rollingNum, 0);
  EXPECT_EQ((*rz520)["O"]->rollingNum, 1);
  // The entry belongs to the temporary map, so it may be read only within this one expression.
  EXPECT_EQ((*MeasurementMapFactory::create("875"))["h"]->rollingNum, 1);

  MeasurementMap empty;
  EXPECT_TRUE(empty._map().empty());
  EXPECT_EQ(empty["P"], nullptr);
}

TEST(LetterMaps, EveryCallBuildsItsOwnMap) {
  auto a = MeasurementMapFactory::create("740", true);
  auto b = MeasurementMapFactory::create("740", true);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->letters(), b->letters());
  // The entries are separate objects too, not just the maps around them.
  EXPECT_NE((*a)["R"], (*b)["R"]);
  EXPECT_NE(dynamic_cast<RZ740VibrationsMap*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<RZ410MeasurementMap*>(MeasurementMapFactory::create("410").get()), nullptr);
}

TEST(LetterMaps, EntriesBuildNamedValues) {
  auto map = MeasurementMapFactory::create("740", true);
  // The value comes in as text, and null is accepted for the second argument. The last argument
  // picks the axis in the name: 2 gives Y.
  auto df = (*map)["d"]->make(Json("12.5"), nullptr, 2);
  EXPECT_EQ(df->name(), "DF Y");
  EXPECT_EQ(df->unit(), "Hz");
  EXPECT_EQ(df->class_name(), "DF");
}

}  // namespace
}  // namespace quillon
