// Setup reply decoding: the worked examples per model and the item rules.
#include <gtest/gtest.h>

#include "Measurement/GeneralParser.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/MeasurementTestUtil.h"

namespace quillon {
namespace {

using test::LogTail;

// The serial is fixed at "1", so the tests that use this helper look like one instrument to the
// error log, which writes a failing item once per serial. Tests that count or rule out error lines
// pass a serial of their own instead.
MeasurementContext context_of(const std::string& type) { return MeasurementContext(DeviceInfo("1", type)); }

const std::vector<std::string> kWorkedItems = {"F2:1", "F3:2", "F1:3", "J3:1", "J3:2", "J3:3", "C1:1",
                                               "C2:2", "C0:3", "L0",   "D1m",  "f2",   "Xa1"};

// What kWorkedItems decodes to for three profiles. The number after the colon is the profile, so
// "F3:2" gives filter C to profile 2. "L0" names no profile and therefore fills all three LEQ
// entries, "D1m" gives both the text "1m" and 60 seconds, and "f2" becomes "LAeq".
MeasurementGeneral expected_worked() {
  MeasurementGeneral g;
  g.filters = {{1, "A"}, {2, "C"}, {3, "Z"}};
  g.peakfilters = {{1, "C"}, {2, "C"}, {3, "C"}};
  g.detectors = {{1, "F"}, {2, "S"}, {3, "I"}};
  g.LEQIntegration = {{1, 0}, {2, 0}, {3, 0}};
  g.strintegrationperiod = "1m";
  g.integrationperiod = 60;
  g.spectrumFilter = "LAeq";
  g.referenceLevel = 1;
  return g;
}

TEST(SetupDecoding, WorkedExamplePerModel) {
  EXPECT_EQ(GeneralParser().parseGeneral(kWorkedItems, context_of("630"), 3), expected_worked());
  // On the 870 the F items set the peak filters first; the later J items win.
  EXPECT_EQ(GeneralParser().parseGeneral(kWorkedItems, context_of("870"), 3), expected_worked());
  // With the J items in front, order tells the two models apart. On the 870, F2:1, F3:2 and F1:3
  // overwrite the C that J3 had set, leaving A, C, Z. On the 630 the F items leave the peak
  // filters alone, so C stays for all three.
  std::vector<std::string> jFirst = {"J3:1", "J3:2", "J3:3", "F2:1", "F3:2", "F1:3"};
  auto rz870 = GeneralParser().parseGeneral(jFirst, context_of("870"), 3);
  EXPECT_EQ(rz870.peakfilters, (std::map<int, std::string>{{1, "A"}, {2, "C"}, {3, "Z"}}));
  auto rz630 = GeneralParser().parseGeneral(jFirst, context_of("630"), 3);
  EXPECT_EQ(rz630.peakfilters, (std::map<int, std::string>{{1, "C"}, {2, "C"}, {3, "C"}}));

  // Index 9 of the worked items is "L0". It becomes "L1:1" and "L0:2" goes in right behind it, so
  // the 415 decoder sees one L item for profile 1 and one for profile 2. Profile 3 gets no entry
  // at all, unlike with the plain form, which fills every profile.
  auto items415 = kWorkedItems;
  items415[9] = "L1:1";
  items415.insert(items415.begin() + 10, "L0:2");
  auto rz415 = General415Parser().parseGeneral(items415, context_of("415"), 3);
  EXPECT_EQ(rz415.LEQIntegration, (std::map<int, std::int64_t>{{1, 1}, {2, 0}}));
  EXPECT_EQ(rz415.filters, expected_worked().filters);
  // The plain "L" form sets nothing on the 415.
  EXPECT_TRUE(General415Parser().parseGeneral({"F2:1", "L1"}, context_of("415"), 1).LEQIntegration.empty());
}

// One reply, the profile count it is decoded with, a check on the result and the expected log
// text. The checks are generic lambdas held in std::function, so a row compares just the fields
// its rule touches.
struct ItemCase {
  const char* label;
  std::vector<std::string> items;
  int profiles;
  std::function<void(const MeasurementGeneral&)> check;
  const char* logged;  // text the error log must show, or empty for no line
};

TEST(SetupDecoding, ItemRules) {
  // Failing items must differ from row to row: all rows share one serial, and a second failure of
  // the same item there would write no line. Periods are kept in seconds, so "D15m" gives 15 * 60
  // = 900. "D10" sets the period to -1 but leaves the earlier text "1m", while "D5x" keeps the
  // bare 5 and logs the unit.
  const ItemCase cases[] = {
      {"D minutes", {"D15m"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 900); EXPECT_EQ(g.strintegrationperiod, "15m"); }, ""},
      {"D hours", {"D1h"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 3600); EXPECT_EQ(g.strintegrationperiod, "1h"); }, ""},
      {"D seconds", {"D1s"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 1); EXPECT_EQ(g.strintegrationperiod, "1s"); }, ""},
      {"D ending in 0", {"D1m", "D10"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, -1); EXPECT_EQ(g.strintegrationperiod, "1m"); }, ""},
      {"later D wins", {"D1m", "D2h"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 7200); EXPECT_EQ(g.strintegrationperiod, "2h"); }, ""},
      {"unknown unit keeps the number", {"D5x"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 5); EXPECT_EQ(g.strintegrationperiod, "5x"); }, "Error parsing D5x genral 'x'"},
      {"D number that does not read", {"Dabm"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 0); EXPECT_EQ(g.strintegrationperiod, "abm"); }, "Error parsing Dabm genral "},
      {"D with the closing mark", {"D1m;"}, 3, [](auto& g) { EXPECT_EQ(g.integrationperiod, 0); }, "Error parsing D1m; genral "},
      {"Xa alone", {"Xa"}, 3, [](auto& g) { EXPECT_EQ(g.referenceLevel, 1); }, "Error parsing Xa genral "},
      {"Xa0", {"Xa0"}, 3, [](auto& g) { EXPECT_EQ(g.referenceLevel, 0); }, ""},
      {"f0", {"f0"}, 3, [](auto& g) { EXPECT_EQ(g.spectrumFilter, "LHPeq"); }, ""},
      {"f4", {"f4"}, 3, [](auto& g) { EXPECT_EQ(g.spectrumFilter, ""); }, "Error parsing f4 genral '4'"},
      {"f alone", {"f"}, 3, [](auto& g) { EXPECT_EQ(g.spectrumFilter, ""); }, "Error parsing f genral "},
      {"unknown filter code", {"F4:1"}, 3, [](auto& g) { EXPECT_TRUE(g.filters.empty()); }, "Error parsing F4:1 genral 'F4'"},
      {"unknown detector code", {"C5:1"}, 3, [](auto& g) { EXPECT_TRUE(g.detectors.empty()); }, "Error parsing C5:1 genral 'C5'"},
      {"J and C above the count", {"F2:1", "J3:2", "C1:2"}, 1, [](auto& g) { EXPECT_TRUE(g.peakfilters.empty()); EXPECT_TRUE(g.detectors.empty()); EXPECT_EQ(g.filters.size(), 1u); }, ""},
      {"profile with a leading zero", {"F2:01"}, 3, [](auto& g) { EXPECT_TRUE(g.filters.empty()); }, ""},
      {"last item with the closing mark", {"F2:1;"}, 3, [](auto& g) { EXPECT_TRUE(g.filters.empty()); }, ""},
      {"no profiles: L sets nothing", {"L1"}, 0, [](auto& g) { EXPECT_TRUE(g.LEQIntegration.empty()); }, ""},
      {"L for every profile", {"L1"}, 2, [](auto& g) { EXPECT_EQ(g.LEQIntegration, (std::map<int, std::int64_t>{{1, 1}, {2, 1}})); }, ""},
      {"L that does not read", {"Lx"}, 1, [](auto& g) { EXPECT_TRUE(g.LEQIntegration.empty()); }, "Error parsing Lx genral "},
      {"per-profile L on the plain decoder", {"L1:2"}, 2, [](auto& g) { EXPECT_TRUE(g.LEQIntegration.empty()); }, "Error parsing L1:2 genral "},
      {"A ignored off the 875", {"A0"}, 3, [](auto& g) { EXPECT_TRUE(g.other.empty()); }, ""},
      {"other forms ignored", {"S1", "M3", ""}, 3, [](auto& g) { EXPECT_EQ(g, MeasurementGeneral{}); }, ""},
  };
  for (const auto& c : cases) {
    // Created before the decode, and anew for each row, so that appended() returns this row's
    // lines and not those of an earlier one.
    LogTail log;
    auto g = GeneralParser().parseGeneral(c.items, context_of("630"), c.profiles);
    c.check(g);
    const std::string lines = log.appended();
    // An empty string has the terminating zero as its first character, so the test is false and
    // the row demands that no parse error was logged. Other log lines are still allowed.
    if (*c.logged) {
      EXPECT_NE(lines.find(c.logged), std::string::npos) << c.label << ": " << lines;
    } else {
      EXPECT_EQ(lines.find("Error parsing"), std::string::npos) << c.label << ": " << lines;
    }
  }
}

TEST(SetupDecoding, ItemFailingEveryRoundIsLoggedOncePerInstrument) {
  // As each second's record decodes the same setup reply again.
  const std::vector<std::string> reply = {"F2:1", "D1m", "Xa1;"};
  // Each round builds a new parser and a new context, so the memory of what was already logged has
  // to outlive both. The item is decoded and fails five times, yet one line is expected.
  const auto rounds_logged = [&](const std::string& serial) {
    LogTail log;
    for (int round = 0; round < 5; ++round) {
      auto g = GeneralParser().parseGeneral(reply, MeasurementContext(DeviceInfo(serial, "630")), 1);
      // A reference level of 1 also stands when no Xa item could be read, as with "Xa" alone, so
      // this value does not show the failure; the counted log line does.
      EXPECT_EQ(g.referenceLevel, 1);  // the item with the closing mark sets nothing
      EXPECT_EQ(g.integrationperiod, 60);
    }
    const std::string lines = log.appended();
    std::size_t count = 0;
    // Each search starts one character after the last hit, which makes count the number of lines
    // for this item in the captured text.
    for (auto at = lines.find("Error parsing Xa1; genral "); at != std::string::npos;
         at = lines.find("Error parsing Xa1; genral ", at + 1))
      ++count;
    return count;
  };
  // The order of these calls matters. The first serial logs once, the second logs once in its own
  // right, and the first one asked again logs nothing, since its failure is already known.
  EXPECT_EQ(rounds_logged("9100001"), 1u);
  EXPECT_EQ(rounds_logged("9100002"), 1u);  // another instrument has its own first line
  EXPECT_EQ(rounds_logged("9100001"), 0u);
}

TEST(SetupDecoding, BandItemOfThe875) {
  // A null Json stands for "no band expected": A2 is not a known band code and must leave the
  // other map empty. F2:1 is in each reply to show that the band item does not end the decoding of
  // the items after it.
  const std::pair<const char*, Json> cases[] = {{"A0", "Full"}, {"A1", "Audio"}, {"A2", nullptr}};
  for (const auto& [item, band] : cases) {
    auto g = General875Parser().parseGeneral({item, "F2:1"}, context_of("875"), 1);
    if (band.is_null()) {
      EXPECT_TRUE(g.other.empty()) << item;
    } else {
      EXPECT_EQ(g.other.at("band"), band) << item;
    }
    // The base steps still run: 875 peak filters follow the F items.
    EXPECT_EQ(g.peakfilters.at(1), "A");
  }
}

TEST(SetupDecoding, NoFrequencyFilterItems) {
  MeasurementParser parser;
  // The profile count comes from the F items, so here it is 0 and J3:1, C1:1 and L1 find no
  // profile to set. The items that belong to the whole setup, f2, D1s and Xa0, do not depend on
  // the count and still apply.
  auto g = parser.parseGeneral(std::string("#1,J3:1,C1:1,L1,f2,D1s,Xa0,end;"), context_of("630"));
  EXPECT_TRUE(g.peakfilters.empty());
  EXPECT_TRUE(g.detectors.empty());
  EXPECT_TRUE(g.LEQIntegration.empty());
  EXPECT_EQ(g.spectrumFilter, "LAeq");
  EXPECT_EQ(g.integrationperiod, 1);
  EXPECT_EQ(g.referenceLevel, 0);
}

TEST(SetupDecoding, ReplyCutting) {
  MeasurementParser parser;
  // Exactly three leading characters go, whatever they are.
  auto g = parser.parseGeneral(std::string("xyzF2:1,F3:2,C1:1,C2:2,D1s;"), context_of("630"));
  EXPECT_EQ(g.filters, (std::map<int, std::string>{{1, "A"}, {2, "C"}}));
  EXPECT_EQ(g.detectors.size(), 2u);
  // The closing ";" is no part of the last item: "D1s" decodes whole.
  EXPECT_EQ(g.strintegrationperiod, "1s");
  EXPECT_EQ(g.integrationperiod, 1);
  // A missing reply is an error and throws, while an empty one is accepted and gives a default
  // setup, although it is shorter than the three characters that are otherwise cut.
  EXPECT_THROW(parser.parseGeneral(std::nullopt, context_of("630")), std::invalid_argument);
  EXPECT_EQ(parser.parseGeneral(std::string(""), context_of("630")), MeasurementGeneral{});
  // The setup reply the instruments send for the worked example.
  auto full = parser.parseGeneral(std::string("#1,F2:1,F3:2,F1:3,J3:1,J3:2,J3:3,C1:1,C2:2,C0:3,L0,D1m,f2,Xa1,E0;"),
                                  context_of("630"));
  EXPECT_EQ(full, expected_worked());
}

TEST(SetupDecoding, RepliesAsInstrumentsSendThemDecodeWithoutAnErrorLine) {
  // The last item is the one that carries the closing mark on the wire.
  const std::pair<const char*, int> cases[] = {
      {"#1,F2:1,F3:2,F1:3,J3:1,J3:2,J3:3,C1:1,C2:2,C0:3,L0,D1m,f2,Xa1;", 1},
      {"#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa0;", 0},
      {"#1,F2:1,D1m,Xa1", 1},  // no closing mark at all
  };
  MeasurementParser parser;
  for (const auto& [reply, level] : cases) {
    LogTail log;
    // This serial is used by no other test here, so a failing item would be logged and not held
    // back as already known. With a shared serial the check for no error line could pass by
    // accident.
    auto g = parser.parseGeneral(std::string(reply), MeasurementContext(DeviceInfo("9200001", "630")));
    EXPECT_EQ(g.referenceLevel, level) << reply;
    EXPECT_EQ(g.filters.at(1), "A") << reply;
    EXPECT_EQ(log.appended().find("Error parsing"), std::string::npos) << reply << "\n" << log.appended();
  }
  auto worked = parser.parseGeneral(std::string("#1,F2:1,F3:2,F1:3,J3:1,J3:2,J3:3,C1:1,C2:2,C0:3,L0,D1m,f2,Xa1;"),
                                    context_of("630"));
  EXPECT_EQ(worked, expected_worked());
  // Only the one closing mark goes: an item that carries another still fails.
  LogTail log;
  // Cutting one mark from "Xa1;;" leaves "Xa1;", which does not read as a number. The level is
  // again the 1 that stands without an Xa item, so the log line is the proof.
  auto doubled = parser.parseGeneral(std::string("#1,F2:1,Xa1;;"), MeasurementContext(DeviceInfo("9200002", "630")));
  EXPECT_EQ(doubled.referenceLevel, 1);
  EXPECT_NE(log.appended().find("Error parsing Xa1; genral "), std::string::npos);
}

TEST(SetupDecoding, ProfileCount) {
  MeasurementParser parser;
  // The count is the number at the end of an F item, so "F7" gives 7 without a colon. Lower-case f
  // and other letters do not count, and neither does "F1:2;", because the mark hides its number.
  // "F2:007" counts as 7 here, although an item "F2:01" sets no filter for profile 1.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"F2:1", "F3:2", "F1:3", "C1:1", "D1m"}, 3},
      {{"C1:1", "J2:2"}, 0},
      {{"f2:1"}, 0},
      {{"F2:1", "F1:2;"}, 1},
      {{"F7"}, 7},
      {{"F2:10"}, 10},
      {{"F"}, 0},
      {{"F2:007"}, 7},
      // Hostile counts are capped: no instrument has more profiles.
      {{"F2:99999999999999999999999"}, MeasurementParser::kMaxProfiles},
      {{"F2:17"}, MeasurementParser::kMaxProfiles},
  };
  for (const auto& [items, count] : cases) EXPECT_EQ(parser.get_profiles_number(items), count) << items[0];
}

TEST(SetupDecoding, HostileProfileCountStaysBounded) {
  MeasurementParser parser;
  // L1 writes one entry per profile, so the huge number would decide how much is stored if it were
  // not capped. The second F item matches no profile, which leaves the one filter from F2:1.
  auto g = parser.parseGeneral(std::string("#1,F2:1,F2:99999999999999,L1,C1:1;"), context_of("630"));
  EXPECT_EQ(g.LEQIntegration.size(), static_cast<std::size_t>(MeasurementParser::kMaxProfiles));
  EXPECT_EQ(g.filters.size(), 1u);
}

}  // namespace
}  // namespace quillon
