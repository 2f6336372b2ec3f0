// Result and averaged-result replies: profiles, items, letters and failures.
#include <gtest/gtest.h>

#include "Measurement/MeasurementParser.h"
#include "Measurement/MeasurementTestUtil.h"

namespace quillon {
namespace {

using test::LogTail;

// Parses literal reply strings and compares the resulting values, grouped by profile number, with
// hand-written expectations. The setup record supplies parts of the value names, while the
// context's kind and device type decide how letters are read and which unit applies. Some tests
// also read the log, because an item that fails is reported there and left out without stopping
// the rest of the reply.
MeasurementContext ctx(const std::string& type, MeasurementType kind = MeasurementType::SOUND) {
  return MeasurementContext(DeviceInfo("77", type), true, std::nullopt, kind);
}

// Profile -> the (class, name, value, profile) of its values.
struct Seen {
  std::string cls;
  std::string name;
  Json value;
  int profile;
  bool operator==(const Seen&) const = default;
};
std::map<int, std::vector<Seen>> seen(const ProfileValues& values) {
  std::map<int, std::vector<Seen>> out;
  for (const auto& [p, list] : values) {
    // Taking the row before the inner loop creates it even for an empty list, so a profile without
    // values stays distinct from an absent one.
    auto& row = out[p];
    for (const auto& v : list) {
      // A value of another class has no profile to read; -99 marks it, and no expected row uses
      // that number.
      const auto* mv = dynamic_cast<const MeasurementValue*>(v.get());
      row.push_back({std::string(v->class_name()), v->name(), v->value(), mv ? mv->profile() : -99});
    }
  }
  return out;
}

struct ReplyCase {
  const char* label;
  std::optional<std::string> reply;
  std::map<int, std::vector<Seen>> expected;
  int loggedFailures;
};

TEST(ResultReplies, ProfilesAndItems) {
  auto g = test::setup_afc();
  // Profile 2 gets its own filter and detector so that names show which entry was used: M becomes
  // LAFmax in profile 1 but LCSmax in profile 2, and R, which takes only the filter, becomes LAeq
  // and LCeq.
  g->filters[2] = "C";
  g->detectors[2] = "S";
  // Markers count only in sequence: in "1,M64.3,3,M70.2" the 3 opens nothing because 2 was due, so
  // both values land in profile 1. Without a marker, values go to profile 0 under plain names. An
  // unknown letter is dropped silently, an empty item is logged, and a known letter with an
  // unreadable number is kept as "N/A".
  const ReplyCase cases[] = {
      {"no results", std::string("#2,?;"), {}, 0},
      {"empty", std::string(""), {}, 0},
      {"missing", std::nullopt, {}, 0},
      {"two profiles",
       std::string("#2,1,M64.3,R58.1,2,M70.2,R61.0;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}, {"Leq", "LAeq", 58.1, 1}}},
        {2, {{"Lmax", "LCSmax", 70.2, 2}, {"Leq", "LCeq", 61.0, 2}}}},
       0},
      {"no profile marker",
       std::string("#2,M64.3,R58.1;"),
       {{0, {{"Lmax", "Lmax", 64.3, 0}, {"Leq", "Leq", 58.1, 0}}}},
       1},
      {"echo before the first marker dropped",
       std::string("#2,M1,R2,1,M64.3;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}}}},
       0},
      {"gap in the markers",
       std::string("#2,1,M64.3,3,M70.2;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}, {"Lmax", "LAFmax", 70.2, 1}}}},
       0},
      {"repeated marker cuts the rest",
       std::string("#2,1,M64.3,1,R58.1,2,M70.2;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}}}},
       0},
      {"two commas in a row",
       std::string("#2,1,M64.3,,R58.1;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}, {"Leq", "LAeq", 58.1, 1}}}},
       1},
      {"comma before the end", std::string("#2,1,M64.3,;"), {{1, {{"Lmax", "LAFmax", 64.3, 1}}}}, 1},
      // The first failures each, the rest in one line.
      {"thousands of empty items",
       "#2,1,M64.3" + std::string(5000, ',') + "R58.1;",
       {{1, {{"Lmax", "LAFmax", 64.3, 1}, {"Leq", "LAeq", 58.1, 1}}}},
       MeasurementParser::kMaxLoggedItemFailures + 1},
      {"unknown letter between known ones",
       std::string("#2,1,M64.3,Q9,R58.1;"),
       {{1, {{"Lmax", "LAFmax", 64.3, 1}, {"Leq", "LAeq", 58.1, 1}}}},
       0},
      {"values that do not read",
       std::string("#2,1,M,RN/A;"),
       {{1, {{"Lmax", "LAFmax", "N/A", 1}, {"Leq", "LAeq", "N/A", 1}}}},
       0},
      {"profile with no known letters stays", std::string("#2,1,Q1,2,M1;"),
       {{1, {}}, {2, {{"Lmax", "LCSmax", 1.0, 2}}}}, 0},
  };
  for (const auto& c : cases) {
    LogTail log;
    auto values = MeasurementParser().parse_measurement(c.reply, g, ctx("630"));
    EXPECT_EQ(seen(values), c.expected) << c.label;
    const std::string lines = log.appended();
    int failures = 0;
    // Resumes one character past the last hit to count each occurrence. In the case with 5000
    // commas the closing summary must contain this text too, which accounts for the one above the
    // limit.
    for (auto pos = lines.find("Error creating measurement value"); pos != std::string::npos;
         pos = lines.find("Error creating measurement value", pos + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, c.loggedFailures) << c.label << ": " << lines;
  }
}

TEST(ResultReplies, TwelveProfilesSplitOnWholeMarkers) {
  std::string reply = "#2";
  // Profiles 10 to 12 start with the same digit as profile 1, so a marker must match as a whole
  // number. The S values 41 to 52 differ per profile and would reveal one placed wrongly.
  for (int p = 1; p <= 12; ++p) reply += "," + std::to_string(p) + ",S" + std::to_string(40 + p) + ",Y1";
  reply += ";";
  auto g = std::make_shared<MeasurementGeneral>();
  auto values = MeasurementParser().parse_measurement(reply, g, ctx("630"));
  ASSERT_EQ(values.size(), 12u);
  for (int p = 1; p <= 12; ++p) {
    ASSERT_EQ(values.at(p).size(), 2u) << p;
    EXPECT_EQ(values.at(p)[0]->value(), 40.0 + p);
    EXPECT_EQ(values.at(p)[1]->name(), "Ltm3(P" + std::to_string(p) + ")");
  }
}

TEST(ResultReplies, HostileProfileCountIsBounded) {
  std::string reply = "#2";
  for (int p = 1; p <= 500; ++p) reply += "," + std::to_string(p) + ",S1";
  reply += ";";
  auto values = MeasurementParser().parse_measurement(reply, std::make_shared<MeasurementGeneral>(), ctx("630"));
  EXPECT_EQ(values.size(), static_cast<std::size_t>(MeasurementParser::kMaxProfiles));
  // The rest of the reply stays with the last profile, read with its number.
  const auto& last = values.at(MeasurementParser::kMaxProfiles);
  // Without this check an empty list would let the loop below pass while testing nothing.
  ASSERT_FALSE(last.empty());
  for (const auto& v : last) {
    EXPECT_EQ(dynamic_cast<const MeasurementValue&>(*v).profile(), MeasurementParser::kMaxProfiles);
  }
}

TEST(ResultReplies, RollingResultWithoutItsRollingTime) {
  auto g = test::setup_afc();
  // A single entry, at index 0: g finds 900 seconds and is named 15m, whereas G looks for index 1,
  // finds none and is left out. R after it is still read.
  g->rollingtimes = {900};
  LogTail log;
  auto values = MeasurementParser().parse_measurement(std::string("#2,1,g50.1,G51.2,R49.0;"), g, ctx("410"));
  EXPECT_EQ(seen(values), (std::map<int, std::vector<Seen>>{
                              {1, {{"Rolling", "LAeq,15m", 50.1, 1}, {"Leq", "LAeq", 49.0, 1}}}}));
  EXPECT_NE(log.appended().find("Error creating measurement value no rolling time num 1"), std::string::npos);
}

TEST(ResultReplies, MeasurementKindPicksTheMap) {
  auto g = std::make_shared<MeasurementGeneral>();
  const std::string reply = "#2,1,R58.1,2,R60.0,3,R61.5,d12.5;";
  auto sound = MeasurementParser().parse_measurement(reply, g, ctx("875"));
  EXPECT_EQ(sound.at(1)[0]->class_name(), "Leq");
  auto vib = MeasurementParser().parse_measurement(reply, g, ctx("875", MeasurementType::VIBRATION));
  EXPECT_EQ(vib.at(1)[0]->class_name(), "RMS");
  // For vibration the profile number picks the axis in the name: 1 is X, 2 is Y and 3 is Z.
  EXPECT_EQ(vib.at(2)[0]->name(), "RMS Y");
  EXPECT_EQ(vib.at(3).size(), 1u);  // "d" is not a letter of the general vibration map
  // The device type matters within the vibration kind: 740 also reads d, and 410 names R as aw
  // instead of RMS.
  auto rz740 = MeasurementParser().parse_measurement(reply, g, ctx("740", MeasurementType::VIBRATION));
  ASSERT_EQ(rz740.at(3).size(), 2u);
  EXPECT_EQ(rz740.at(3)[1]->name(), "DF Z");
  EXPECT_EQ(rz740.at(3)[1]->unit(), "Hz");
  auto rz410 = MeasurementParser().parse_measurement(reply, g, ctx("410", MeasurementType::VIBRATION));
  EXPECT_EQ(rz410.at(1)[0]->name(), "aw X");
}

TEST(ResultReplies, DesiredUnit) {
  // Vibration gives m/s² for types 410, 875 and 870 and mm/s for the others tried, including an
  // empty type. Sound gives dB for both types tried, and meteo has no unit at all.
  const std::tuple<MeasurementType, const char*, std::optional<std::string>> cases[] = {
      {MeasurementType::SOUND, "410", "dB"},
      {MeasurementType::SOUND, "740", "dB"},
      {MeasurementType::VIBRATION, "410", "m/s\u00b2"},
      {MeasurementType::VIBRATION, "875", "m/s\u00b2"},
      {MeasurementType::VIBRATION, "870", "m/s\u00b2"},
      {MeasurementType::VIBRATION, "740", "mm/s"},
      {MeasurementType::VIBRATION, "745", "mm/s"},
      {MeasurementType::VIBRATION, "", "mm/s"},
      {MeasurementType::METEO, "", std::nullopt},
  };
  for (const auto& [kind, type, unit] : cases) {
    EXPECT_EQ(MeasurementParser::getDesiredUnit(ctx(type, kind)), unit) << type;
  }
}

}  // namespace
}  // namespace quillon
