// The measurement record: construction, header, parse, queries and copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "Measurement/GeneralParser.h"
#include "Measurement/MeasurementBuilder.h"
#include "Measurement/MeasurementTestUtil.h"
#include "Measurement/MeteoValues.h"
#include "Measurement/SpectrumValue.h"
#include "Measurement/UnitConverter.h"
#include "Measurement/ValueBlock.h"

namespace quillon {
namespace {

using test::LogTail;

// The number after a colon is the profile an item applies to: F2:1 gives profile 1 the filter A.
// Together with kResults this makes profile 1 read as LAF, LAeq and LCpeak, and profile 2 as LCS,
// LCeq and LCpeak.
const char* kSetup = "#1,F2:1,F3:2,J3:1,J3:2,C1:1,C2:2,L0,D1s,f2,Xa1,E0;";
// A bare number opens a profile and the lettered items after it belong to that profile. Both
// profiles carry a P value of the same name on purpose, 70.3 and 71.3, so that the duplicate rule
// has something to work on.
const char* kResults = "#2,1,S45.1,R50.2,P70.3,2,S46.1,R51.2,P71.3;";

// The arguments are swapped on the way: tests vary the type most, while DeviceInfo takes the
// serial first.
DeviceInfo info(const std::string& type = "630", const std::string& serial = "12345") {
  return DeviceInfo(serial, type);
}

// A reply without a results list and one with an empty list both give an empty vector here, so a
// test that must tell them apart looks at the reply itself.
std::vector<std::string> result_names(const MeasurementReply& r) {
  std::vector<std::string> out;
  if (r.results) {
    for (const auto& v : *r.results) out.push_back(v->name());
  }
  return out;
}

// The names come out in the order the object holds them. The expected lists are not alphabetical,
// so Json has to keep the order of insertion.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}

const std::vector<std::string> kHeaderKeys = {"serial", "type", "status", "measurement", "measurementMode"};

// Only the exact text 1 means a running measurement. Near misses such as 01 or a 1 with a leading
// blank read as stopped, and the context's Active flag must agree with the header.
TEST(MeasurementRecord, HeaderFromStatusIdentityAndKind) {
  const std::pair<const char*, const char*> statuses[] = {{"1", "start"}, {"0", "stop"}, {"01", "stop"},
                                                          {" 1", "stop"}, {"", "stop"}};
  for (const auto& [status, measurement] : statuses) {
    Measurement m({.deviceInfo = info(), .status = status});
    EXPECT_EQ(m.header()["measurement"], measurement) << status;
    EXPECT_EQ(m.context().Active, std::string(status) == "1");
  }
  Measurement vib({.deviceInfo = info("740"), .status = "1", .measurementType = MeasurementType::VIBRATION});
  EXPECT_EQ(vib.header(), (Json{{"serial", "12345"}, {"type", "RZ 740"}, {"status", "ok"}, {"measurement", "start"},
                                {"measurementMode", "vibrations"}}));
  EXPECT_EQ(keys(vib.header()), kHeaderKeys);
}

// None of these records is parsed, and every query must still answer. get() returns the header
// with an empty results list, while the averaged and spectrum queries return an entirely empty
// reply.
TEST(MeasurementRecord, PlaceholderMarkerAndWeatherRecords) {
  Measurement placeholder({.deviceInfo = info("410")});
  EXPECT_EQ(placeholder.header(), (Json{{"serial", "12345"}, {"type", "RZ 410"}, {"status", "ok"},
                                        {"measurement", "stop"}, {"measurementMode", "sound"}}));
  EXPECT_TRUE(placeholder.values().empty());
  EXPECT_TRUE(placeholder.avergaedvalues().empty());
  EXPECT_TRUE(placeholder.spectrumvalues().empty());
  EXPECT_EQ(placeholder.spectrumtype(), "unknown type");
  EXPECT_EQ(placeholder.general_values(), nullptr);
  auto got = placeholder.get();
  EXPECT_EQ(keys(got.to_json()), (std::vector<std::string>{"serial", "type", "status", "measurement",
                                                           "measurementMode", "results"}));
  EXPECT_TRUE(got.results->empty());
  EXPECT_TRUE(placeholder.getaveraged().empty());
  EXPECT_TRUE(placeholder.get_spectrum().empty());
  // The empty reply must turn into an empty object, not into null.
  EXPECT_EQ(placeholder.getaveraged().to_json(), Json::object());

  // The flag changes only the status field; measurement and mode keep the defaults of a record
  // without a status.
  Measurement marker({.deviceInfo = info("740"), .disconnected = true});
  EXPECT_EQ(marker.header()["status"], "disconnected");
  EXPECT_EQ(marker.header()["measurement"], "stop");
  EXPECT_EQ(marker.header()["measurementMode"], "sound");
  EXPECT_TRUE(marker.disconnected());
  EXPECT_TRUE(marker.getaveraged().empty());

  Measurement weather({.deviceInfo = DeviceInfo("WS1", "meteo"), .status = "1",
                       .measurementType = MeasurementType::METEO});
  // Weather values are set directly, with no reply text to decode. They are given as wind,
  // temperature, humidity and come back sorted by name.
  weather.set_values({{1, {make_value<WindSpeed>(3.5), make_value<Temperature>(21.0), make_value<Humidity>(50.0)}}});
  EXPECT_EQ(weather.header()["measurement"], "start");
  EXPECT_EQ(weather.header()["measurementMode"], "meteo");
  EXPECT_EQ(weather.header()["serial"], "WS1");
  EXPECT_EQ(result_names(weather.get()), (std::vector<std::string>{"Humidity", "Temperature", "Wind speed"}));
  EXPECT_TRUE(weather.getaveraged().empty());
  EXPECT_TRUE(weather.get_spectrum().empty());
}

// A code may be a number or the text of a whole number, so 3 and its text form give the same name.
// Unknown numbers, null and the empty text quietly become the unknown type, while text that is not
// a whole number is also logged.
TEST(MeasurementRecord, SpectrumTypeNames) {
  struct Case {
    Json code;
    const char* name;
    bool logs;
  };
  const Case cases[] = {
      {"3", "1/3 Octave", false},   {3, "1/3 Octave", false},   {102, "1/1 Octave & Dosimeter", false},
      {"16", "1/12 Octave", false}, {0, "unknown type", false}, {"", "unknown type", false},
      {nullptr, "unknown type", false}, {5, "unknown type", false}, {"0", "unknown type", false},
      {"abc", "unknown type", true},    {"3.0", "unknown type", true},
  };
  for (const auto& c : cases) {
    // The log reader has to exist before the record, because the line it looks for is written
    // while the record is constructed.
    LogTail log;
    Measurement m({.deviceInfo = info(), .spectrumtype = c.code});
    EXPECT_EQ(m.spectrumtype(), c.name) << c.code.dump();
    const std::string lines = log.appended();
    EXPECT_EQ(lines.find("Error spectrumtype") != std::string::npos, c.logs) << c.code.dump() << lines;
    // Reading the code as a string works only because the rows that log hold texts; a number there
    // would throw.
    if (c.logs) {
      EXPECT_NE(lines.find("Error spectrumtype " + c.code.get<std::string>()), std::string::npos);
    }
  }
}

// The numbers go in as doubles and are narrowed to float. The comparisons use float constants
// because 1.1 as a double is not equal to 1.1f.
TEST(MeasurementRecord, SpectrumHeldInSinglePrecision) {
  Measurement m({.deviceInfo = info(), .spectrumval = {1.1, 2.2, 0.5, 1}});
  ASSERT_EQ(m.spectrumvalues().size(), 4u);
  EXPECT_EQ(m.spectrumvalues()[0], 1.1f);
  EXPECT_EQ(m.spectrumvalues()[1], 2.2f);
  EXPECT_EQ(m.spectrumvalues()[3], 1.0f);
}

// Band bytes as the instrument sends them: signed hundredths, low byte
// first, a last odd byte ignored; their levels come before the two values.
TEST(MeasurementRecord, SpectrumBandBytesAreDecodedBeforeTheTrailingValues) {
  struct Case {
    std::string bytes;
    std::vector<float> levels;
  };
  // The bytes 2e fb read as 0xfb2e, which as a signed 16-bit number is -1234 and so -12.34. The
  // lengths are given explicitly because a string made from the bare literal would stop at its
  // first zero byte.
  const std::vector<Case> cases{
      {"", {}},
      {std::string("\x2e\xfb", 2), {-12.34f}},
      {std::string("\x10\x27\x00\x00\x00\x80\xff\x7f", 8), {100.0f, 0.0f, -327.68f, 327.67f}},
      {std::string("\x01\x00\x05", 3), {0.01f}},
  };
  for (const auto& c : cases) {
    Measurement m({.deviceInfo = info(), .spectrumBands = c.bytes, .spectrumval = {0.5, 1}});
    std::vector<float> expected = c.levels;
    expected.insert(expected.end(), {0.5f, 1.0f});
    EXPECT_EQ(m.spectrumvalues(), expected) << c.bytes.size();
  }
}

// The setup text is the same in each row, so only the model decides what is made of it. L1:1
// becomes an integration entry for the 415 alone, and A0 becomes a band for the 875 alone; an
// unlisted or empty type still decodes, without either.
TEST(MeasurementRecord, ParseChoosesTheDecoderByType) {
  const char* setup = "#1,F2:1,L1:1,A0,end;";
  struct Case {
    const char* type;
    std::map<int, std::int64_t> leq;
    bool band;
  };
  const Case cases[] = {{"415", {{1, 1}}, false}, {"875", {}, true}, {"870", {}, false}, {"410", {}, false},
                        {"", {}, false}};
  for (const auto& c : cases) {
    Measurement m({.deviceInfo = info(c.type), .general = setup});
    m.parse();
    ASSERT_NE(m.general_values(), nullptr);
    EXPECT_EQ(m.general_values()->LEQIntegration, c.leq) << c.type;
    EXPECT_EQ(m.general_values()->other.count("band") == 1, c.band) << c.type;
  }
}

TEST(MeasurementRecord, ParseDropsRawTextsAndKeepsHeader) {
  Measurement m({.values = kResults, .deviceInfo = info(), .general = kSetup, .averaged = kResults, .status = "1",
                 .rollingtimes = {900, 3600}});
  // The header is copied before parsing so that the comparison below would show any change made by
  // parse.
  const Json header = m.header();
  EXPECT_FALSE(m.parsed());
  m.parse();
  EXPECT_TRUE(m.parsed());
  // Each raw text, and the list of rolling times, is given up once decoded; the rolling times live
  // on in the decoded setup.
  EXPECT_FALSE(m.strvalue());
  EXPECT_FALSE(m.strgeneral());
  EXPECT_FALSE(m.straveraged());
  EXPECT_FALSE(m.rt());
  EXPECT_EQ(m.general_values()->rollingtimes, (std::vector<std::int64_t>{900, 3600}));
  EXPECT_EQ(m.header(), header);
  EXPECT_EQ(m.values().size(), 2u);
  EXPECT_EQ(m.avergaedvalues().size(), 2u);
  // A second parse has no setup reply left to decode.
  EXPECT_THROW(m.parse(), std::invalid_argument);
}

// A polling round decodes the setup on its own thread and leaves the results
// to the thread that takes the record: the record it ends with is the one a
// whole parse makes.
TEST(MeasurementRecord, SetupDecodedFirstThenResultsMakeTheSameRecord) {
  // Both records are built from the same arguments, so any difference in the results comes from
  // the way they were decoded.
  const Measurement::Args args{.values = kResults, .deviceInfo = info(), .general = kSetup, .averaged = kResults,
                               .status = "1", .rollingtimes = {900}};
  Measurement whole(args);
  whole.parse();
  Measurement split(args);
  split.decode_setup();
  // This is the state between the two steps: the setup and its rolling times can be read, but the
  // values are still empty and their raw text is kept for later.
  EXPECT_TRUE(split.results_pending());
  EXPECT_FALSE(split.parsed());
  EXPECT_TRUE(split.values().empty());
  EXPECT_TRUE(split.strvalue());
  ASSERT_TRUE(split.general_values());
  EXPECT_EQ(split.general_values()->rollingtimes, (std::vector<std::int64_t>{900}));

  // After decode_setup this call decodes just the results. It does not throw for want of a setup
  // text, unlike a second parse of a finished record.
  split.parse();
  EXPECT_FALSE(split.results_pending());
  EXPECT_TRUE(split.parsed());
  EXPECT_FALSE(split.strvalue());
  EXPECT_FALSE(split.strgeneral());
  EXPECT_EQ(result_names(split.get()), result_names(whole.get()));
  // The sizes must match before the loop, which indexes both lists by the same position.
  ASSERT_EQ(split.get().results->size(), whole.get().results->size());
  EXPECT_FALSE(split.get().results->empty());
  for (std::size_t i = 0; i < split.get().results->size(); ++i) {
    EXPECT_EQ((*split.get().results)[i]->value(), (*whole.get().results)[i]->value()) << i;
  }
  EXPECT_EQ(result_names(split.getaveraged()), result_names(whole.getaveraged()));

  // A setup that cannot be decoded fails on the thread that read it.
  Measurement noSetup({.values = kResults, .deviceInfo = info(), .general = std::nullopt});
  EXPECT_THROW(noSetup.decode_setup(), std::invalid_argument);
  // A failed setup must not leave the record claiming that results are still to be decoded.
  EXPECT_FALSE(noSetup.results_pending());
}

// Every second brings the same setup: records share its decoded form while
// model, setup and rolling times stay the same. A setup with a failing item
// is decoded, and its failure counted, every time.
TEST(MeasurementRecord, AnUnchangedSetupIsDecodedOnce) {
  // The record ends with the lambda, so the returned pointer has to keep the decoded setup alive
  // by itself. Comparing these pointers therefore tells whether two records share one decoded
  // object.
  const auto decoded = [](const char* setup, std::vector<std::int64_t> rolling, const std::string& type = "630") {
    Measurement m({.deviceInfo = info(type), .general = setup, .rollingtimes = std::move(rolling)});
    m.parse();
    return m.general_values();
  };
  const auto first = decoded(kSetup, {900});
  EXPECT_EQ(decoded(kSetup, {900}), first);
  // New rolling times need a new decoded form. The earlier one is checked again below, because
  // changing it in place would alter records that already hold it.
  const auto otherRolling = decoded(kSetup, {600});
  EXPECT_NE(otherRolling, first);
  EXPECT_EQ(otherRolling->rollingtimes, (std::vector<std::int64_t>{600}));
  EXPECT_EQ(first->rollingtimes, (std::vector<std::int64_t>{900}));
  // The model is part of what must match, even though this setup has no A item and so yields no
  // band for the 875 either.
  const auto otherModel = decoded(kSetup, {600}, "875");
  EXPECT_NE(otherModel, otherRolling);
  EXPECT_EQ(otherModel->other.count("band"), 0u);
  const auto otherSetup = decoded("#1,F3:1,D1m;", {600}, "875");
  EXPECT_NE(otherSetup, otherModel);
  // The period is held in seconds: D1m gives 60, where D1s gives 1.
  EXPECT_EQ(otherSetup->integrationperiod, 60);

  const char* failing = "#1,F2:1,D1q;";  // no such time unit
  // The counter runs on for the whole thread, so only the difference counts: two decodings with
  // one failing item each make 2.
  const auto failuresBefore = GeneralParser::failures_on_this_thread();
  const auto once = decoded(failing, {});
  const auto again = decoded(failing, {});
  EXPECT_NE(once, again);
  EXPECT_EQ(GeneralParser::failures_on_this_thread() - failuresBefore, 2u);
  // The failing item does not cost the items before it: F2:1 is still decoded.
  EXPECT_EQ(again->filters.at(1), "A");
}

// Records of several devices made on one thread in turn (the live-value
// thread makes every device's): each device's memo keeps its own header and
// decoded setup shared from one record to the next, where the thread's one
// would be made again at every turn.
TEST(MeasurementRecord, EachDevicesMemoSharesItsHeaderAndSetupWhenMadeInTurn) {
  const auto memoA = std::make_shared<RecordMemo>();
  const auto memoB = std::make_shared<RecordMemo>();
  // The lambda returns the record itself, so the headers and setups of earlier turns stay alive
  // and a new one cannot turn up at the same address by chance.
  const auto made = [](const std::shared_ptr<RecordMemo>& memo, const std::string& serial, const char* setup) {
    auto m = std::make_shared<Measurement>(Measurement::Args{
        .values = kResults, .deviceInfo = info("630", serial), .general = setup, .status = "1",
        .rollingtimes = {900}, .memo = memo});
    m->parse();
    return m;
  };
  const char* otherSetup = "#1,F2:1,F3:2,J3:1,J3:2,C1:1,C2:2,L0,D1m,f2,Xa1,E0;";
  const auto a1 = made(memoA, "111", kSetup);
  // The second device differs in serial and in its period, D1m against D1s, so a header or setup
  // taken from the wrong memo would show in the checks on content.
  const auto b1 = made(memoB, "222", otherSetup);
  const auto a2 = made(memoA, "111", kSetup);
  const auto b2 = made(memoB, "222", otherSetup);
  EXPECT_EQ(a2->shared_header(), a1->shared_header());
  EXPECT_EQ(b2->shared_header(), b1->shared_header());
  EXPECT_NE(a1->shared_header(), b1->shared_header());
  EXPECT_EQ(a1->header().at("serial"), "111");
  EXPECT_EQ(b2->header().at("serial"), "222");
  EXPECT_EQ(a2->general_values(), a1->general_values());
  EXPECT_EQ(b2->general_values(), b1->general_values());
  EXPECT_EQ(a2->general_values()->integrationperiod, 1);
  EXPECT_EQ(b2->general_values()->integrationperiod, 60);
  // A changed state is a new header, kept for the records after it.
  auto stopped = std::make_shared<Measurement>(Measurement::Args{
      .values = kResults, .deviceInfo = info("630", "111"), .general = kSetup, .status = "0", .memo = memoA});
  // The header is compared without a parse, since it is ready as soon as the record is
  // constructed.
  EXPECT_NE(stopped->shared_header(), a1->shared_header());
  EXPECT_EQ(stopped->header().at("measurement"), "stop");
}

// A record made later than it was measured keeps the time it was measured.
TEST(MeasurementRecord, TimeGivenIsTheRecordsTime) {
  // The fraction .25 is exact in binary, so the time can be compared for equality.
  const Measurement given({.deviceInfo = info(), .time = 1700000000.25});
  EXPECT_EQ(given.time(), 1700000000.25);
  // The clock is read before the record is made, so the record's time may be equal to it but not
  // earlier.
  const double before = MeasurementContext::now_seconds();
  const Measurement now({.deviceInfo = info()});
  EXPECT_GE(now.time(), before);
}

TEST(MeasurementRecord, ResultQueriesUniqueSortedAndFiltered) {
  Measurement m({.values = kResults, .deviceInfo = info(), .general = kSetup, .averaged = "#2,1,R40.0;",
                 .status = "1"});
  m.parse();
  // Profile 2's LCpeak is a duplicate of profile 1's: the first one met wins.
  auto all = m.get();
  // The order is by character code, where capitals come before small letters: LAF stands before
  // LAeq.
  EXPECT_EQ(result_names(all), (std::vector<std::string>{"LAF", "LAeq", "LCS", "LCeq", "LCpeak"}));
  // Index 4 is LCpeak, and 70.3 shows that profile 1's value was kept and not the 71.3 of profile
  // 2.
  EXPECT_EQ((*all.results)[4]->value(), 70.3);
  // The filter is a set of names: a repeated name gives one result, an unknown one is ignored, and
  // the answer is sorted by name whatever the order asked for. Names must match in case.
  EXPECT_EQ(result_names(m.get({"LCpeak", "LAeq", "LAeq", "nothing"})), (std::vector<std::string>{"LAeq", "LCpeak"}));
  EXPECT_TRUE(m.get({"laeq"}).results->empty());
  EXPECT_EQ(keys(all.to_json()).back(), "results");
  EXPECT_EQ(all.to_json()["results"][0], (Json{{"name", "LAF"}, {"value", 45.1}, {"unit", "dB"}}));

  auto averaged = m.getaveraged();
  EXPECT_EQ(keys(averaged.fields), (std::vector<std::string>{"serial", "type", "status", "measurement",
                                                              "measurementMode", "integration period"}));
  EXPECT_EQ(averaged.fields["integration period"], "1s");
  EXPECT_EQ(result_names(averaged), (std::vector<std::string>{"LAeq"}));

  Measurement noPeriod({.deviceInfo = info(), .general = "#1,F2:1;"});
  noPeriod.parse();
  // Without a D item in the setup the field is still there, holding an empty text.
  EXPECT_EQ(noPeriod.getaveraged().fields["integration period"], "");
  EXPECT_EQ(result_names(noPeriod.getaveraged()), std::vector<std::string>{});
}

// A sound result with the name it is given.
class NamedResult : public ValueClass<NamedResult, MeasurementValue> {
 public:
  static constexpr std::string_view kClassName = "NamedResult";
  // The base is constructed before name_ is set, so construct_name may be asked for the name only
  // after the constructor has finished.
  NamedResult(std::string name, double v) : ValueClass(Json(v)), name_(std::move(name)) {}

 protected:
  std::optional<std::string> construct_name() const override { return name_; }

 private:
  std::string name_;
};

// Results are one per name (the first met wins); other values, such as
// bands, are equal only to themselves, but a result never follows an
// equally named value already taken.
TEST(MeasurementRecord, UniqueValuesTable) {
  auto result = [](const char* name, double v) -> ValuePtr { return make_value<NamedResult>(name, v); };
  auto band = [](const char* name, double v) -> ValuePtr { return make_value<SpectrumValue>(name, Json(v)); };
  // One object that goes into a list twice, to show that a band is equal to itself while two bands
  // of one name are not.
  const ValuePtr shared_band = band("B", 9.0);
  struct Case {
    const char* what;
    ProfileValues values;
    std::vector<std::pair<std::string, double>> expected;
  };
  // More values than a record holds: each name twice, in falling order.
  auto many_results_twice = [&] {
    // Profile 1 holds 39 down to 0 and profile 2 holds 100 more for the same names. Only the first
    // of each name may stay, so N49 must read 39 and not 139.
    Case c{"forty names twice, falling", {}, {}};
    for (int i = 39; i >= 0; --i) {
      // Adding 10 keeps the number at two digits, N10 to N49, so sorting by text gives the same
      // order as sorting by number.
      const std::string name = "N" + std::to_string(10 + i);
      c.values[1].push_back(result(name.c_str(), i));
      c.values[2].push_back(result(name.c_str(), 100 + i));
    }
    for (int i = 0; i < 40; ++i) c.expected.emplace_back("N" + std::to_string(10 + i), i);
    return c;
  };
  // In the row band, result, band the values are 1, 2 and 3 under one name. The result 2 is
  // dropped because the name is taken; band 3 stays because it is not the same object as band 1,
  // giving 1 and 3. Null pointers in a list are passed over.
  const std::vector<Case> cases = {
      {"results across profiles", {{1, {result("B", 1), result("C", 4)}}, {2, {result("B", 2), result("A", 3)}}},
       {{"A", 3}, {"B", 1}, {"C", 4}}},
      {"two bands of one name", {{0, {band("B", 1), band("B", 2)}}}, {{"B", 1}, {"B", 2}}},
      {"a result after a band", {{0, {band("B", 1), result("B", 2)}}}, {{"B", 1}}},
      {"a band after a result", {{0, {result("B", 1), band("B", 2)}}}, {{"B", 1}}},
      {"band, result, band", {{0, {band("B", 1), result("B", 2), band("B", 3)}}}, {{"B", 1}, {"B", 3}}},
      {"one band twice", {{0, {shared_band, nullptr, shared_band}}}, {{"B", 9}}},
      many_results_twice(),
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, double>> got;
    for (const auto& v : Measurement::_getUnique(c.values)) got.emplace_back(v->name(), v->value().get<double>());
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(MeasurementRecord, QueriesHandOutCopies) {
  Measurement m({.values = "#2,1,R110.0,P120.0;", .deviceInfo = info("740"), .general = kSetup,
                 .averaged = "#2,1,R100.0;", .spectrumval = {100.0, 110.0, 120.0, 1.0, 0.0}, .spectrumtype = 3,
                 .measurementType = MeasurementType::VIBRATION});
  m.parse();
  // The result action converts what it got...
  for (auto reply : {m.get(), m.getaveraged(), m.get_spectrum()}) {
    // The conversion changes the value object in place, so it is harmless to the record only as
    // long as each reply owns copies of the values.
    for (const auto& v : *reply.results) UnitConverter::convert(*v, std::string(kUnitVelocity));
    EXPECT_EQ((*reply.results)[0]->unit(), "mm/s");
  }
  // ...and neither the record nor the next reader sees it.
  for (const auto& [p, list] : m.values()) {
    for (const auto& v : list) EXPECT_EQ(v->unit(), "dB");
  }
  // The P value 120 comes first because results are sorted by name, and it is still the number
  // that was read in.
  EXPECT_EQ((*m.get().results)[0]->value(), 120.0);
  EXPECT_EQ((*m.getaveraged().results)[0]->unit(), "dB");
  auto spectrum = m.get_spectrum();
  EXPECT_EQ((*spectrum.results)[0]->value(), Json::array({100.0, 110.0, 120.0}));
  EXPECT_EQ((*spectrum.results)[0]->unit(), "dB");
  EXPECT_EQ(m.result_columns()[0].unit, "dB");
  // Both replies live until the end of the expression, so equal addresses could only mean that the
  // same value object was handed out twice.
  EXPECT_NE(m.get().results->front().get(), m.get().results->front().get());
}

// The label depends on model, kind and the last spectrum value. A flag of 1 gives FFT for the 740
// and 745 in vibration, but the 870 keeps RMS with the same flag, and a sound record is labelled
// with its result name. The type field follows the spectrum code alone.
TEST(MeasurementRecord, SpectrumQuery) {
  struct Case {
    const char* type;
    MeasurementType kind;
    double fftFlag;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"740", MeasurementType::VIBRATION, 1, "FFT"}, {"745", MeasurementType::VIBRATION, 1, "FFT"},
      {"740", MeasurementType::VIBRATION, 0, "RMS"}, {"870", MeasurementType::VIBRATION, 1, "RMS"},
      {"630", MeasurementType::SOUND, 0, "LAeq"},
  };
  for (const auto& c : cases) {
    // Six band values are followed by the two trailing ones, eight in all. The query must leave
    // those two out of the bands without removing them from the record.
    Measurement m({.deviceInfo = info(c.type), .general = kSetup, .spectrumval = {50, 51, 52, 53, 54, 55, 1.0, c.fftFlag},
                   .spectrumtype = "6", .measurementType = c.kind});
    m.parse();
    auto reply = m.get_spectrum();
    EXPECT_EQ(reply.fields["resultType"], "FFT");
    EXPECT_EQ(reply.fields["resultLabel"], *c.label) << c.type;
    EXPECT_FALSE(reply.results->empty()) << c.type;
    // The record keeps its two trailing values.
    EXPECT_EQ(m.spectrumvalues().size(), 8u);
  }
  // A 410 vibration spectrum of an unsupported count reaches the caller.
  Measurement rz410({.deviceInfo = info("410"), .general = kSetup, .spectrumval = {50, 51, 0, 1},
                     .measurementType = MeasurementType::VIBRATION});
  rz410.parse();
  // The reply and the history columns both have to report the bad count, so neither may return a
  // shortened spectrum instead.
  EXPECT_THROW(rz410.get_spectrum(), std::runtime_error);
  EXPECT_THROW(rz410.spectrum_columns(), std::runtime_error);

  Measurement sound({.deviceInfo = info(), .general = kSetup, .spectrumval = {50, 51, 52, 0, 0}});
  sound.parse();
  // Extra fields go between the header and the two result fields. The header is shared by later
  // queries, so neither these fields nor changes a caller makes to the reply may reach it.
  auto extra = sound.get_spectrum(Json{{"timestamp", 42}});
  EXPECT_EQ(keys(extra.fields), (std::vector<std::string>{"serial", "type", "status", "measurement", "measurementMode",
                                                          "timestamp", "resultType", "resultLabel"}));
  EXPECT_EQ(extra.fields["resultType"], "unknown type");
  extra.fields["added"] = 1;
  auto again = sound.get_spectrum();
  EXPECT_EQ(again.fields.count("timestamp"), 0u);
  EXPECT_EQ(again.fields.count("added"), 0u);
  EXPECT_EQ(sound.header().size(), 5u);
  // A record without spectrum values answers with the empty map.
  Measurement noSpectrum({.deviceInfo = info(), .general = kSetup});
  noSpectrum.parse();
  EXPECT_TRUE(noSpectrum.get_spectrum().empty());
}

TEST(MeasurementRecord, SampleColumnsForTheHistory) {
  Measurement m({.values = kResults, .deviceInfo = info("740"), .general = kSetup, .averaged = "#2,1,R40.0;",
                 .spectrumval = {50, 60, 70, 1.0, 0}, .spectrumtype = 3, .status = "1"});
  m.parse();
  EXPECT_EQ(m.serial(), "12345");
  // The plain type text is returned here, without the RZ prefix that the header puts in front.
  EXPECT_EQ(m.device_type(), "740");
  EXPECT_EQ(m.measurement_type(), MeasurementType::SOUND);
  ASSERT_EQ(m.result_columns().size(), 5u);
  EXPECT_EQ(m.result_columns()[0], (ValueColumn{"LAF", 45.1, "dB"}));
  EXPECT_EQ(m.averaged_columns(), (std::vector<ValueColumn>{{"LAeq", 40.0, "dB"}}));
  auto bands = m.spectrum_columns();
  ASSERT_EQ(bands.size(), 1u);  // 740 band spectrum: one band of three axes from 1 Hz
  EXPECT_EQ(bands[0], (ValueColumn{"1.0", Json::array({50.0, 60.0, 70.0}), "dB"}));
  // A record that was never parsed gives no columns and does not throw.
  EXPECT_TRUE(Measurement({.deviceInfo = info()}).spectrum_columns().empty());
}

// Records with equal contents are still different when their times differ, while a copy keeps the
// time and so stays equal, with the same hash.
TEST(MeasurementRecord, EqualityAndHash) {
  Measurement a({.values = "#2,1,R1;", .deviceInfo = info()});
  Measurement b({.values = "#2,1,R1;", .deviceInfo = info()});
  while (b.time() == a.time()) b = Measurement({.values = "#2,1,R1;", .deviceInfo = info()});
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == a);
  Measurement copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_EQ(copy.hash(), a.hash());
}

TEST(MeasurementRecord, TextForm) {
  const char* oldTz = std::getenv("TZ");
  // The text is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // The C library takes up the changed zone only here; without the call the expected texts would
  // depend on the machine's own zone.
  tzset();
  // 2024-03-05 14:07:09.25 UTC
  EXPECT_EQ(Measurement::local_time_text(1709647629.25), "2024-03-05 14:07:09.250000");
  // A whole second is written without a fraction, where .25 is written out to six digits.
  EXPECT_EQ(Measurement::local_time_text(1709647629.0), "2024-03-05 14:07:09");
  Measurement placeholder({.deviceInfo = DeviceInfo("12345", "410")});
  EXPECT_EQ(placeholder.text(),
            "Measurement done with: 410 : 12345 Value: at: " + Measurement::local_time_text(placeholder.time()));
  // A variable that was unset has to be unset again, since an empty TZ is not the same as none and
  // would affect tests that run later.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  Measurement parsed({.deviceInfo = info(), .general = kSetup});
  parsed.parse();
  LogTail log;
  // Once the record is parsed its text form is empty and an error is logged, but nothing is thrown
  // to the caller.
  EXPECT_EQ(parsed.text(), "");
  EXPECT_NE(log.appended().find("ERROR"), std::string::npos);
}

TEST(MeasurementRecord, Builder) {
  LogTail log;
  // build() returns a record that is already parsed, even when nothing was set. The default
  // spectrum code is the text unknown, which is not a number and therefore leaves a line in the
  // log.
  Measurement fresh = MeasurementBuilder().build();
  EXPECT_TRUE(fresh.parsed());
  EXPECT_EQ(fresh.context().deviceInfo, DeviceInfo());
  EXPECT_EQ(fresh.measurement_type(), MeasurementType::SOUND);
  EXPECT_EQ(fresh.spectrumtype(), "unknown type");
  EXPECT_NE(log.appended().find("Error spectrumtype unknown"), std::string::npos);

  try {
    MeasurementBuilder().with_device(std::nullopt).build();
    // Reached only if build() did not throw. The catch is written out because the message is
    // checked as well as the type.
    FAIL() << "expected a failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "DeviceInfo is required to build a Measurement");
  }

  // No parse call follows: the values, rolling times and band are ready straight after build().
  // The 875 type lets A1 be read as the band Audio, and in vibration mode the R value of profile 1
  // is named for axis X.
  Measurement vib = MeasurementBuilder()
                        .with_device(info("875"))
                        .with_values("#2,1,R58.1;")
                        .with_general("#1,F2:1,A1,end;")
                        .with_status("1")
                        .with_spectrum_type("3")
                        .with_rolling_times({900})
                        .withVibrations(true)
                        .build();
  EXPECT_EQ(vib.measurement_type(), MeasurementType::VIBRATION);
  EXPECT_EQ(result_names(vib.get()), (std::vector<std::string>{"RMS X"}));
  EXPECT_EQ(vib.header()["measurement"], "start");
  EXPECT_EQ(vib.spectrumtype(), "1/3 Octave");
  EXPECT_EQ(vib.general_values()->rollingtimes, (std::vector<std::int64_t>{900}));
  EXPECT_EQ(vib.general_values()->other.at("band"), "Audio");
}


// A record's values are made in one block, which lives as long as any of
// them: a value kept after its record has gone still reads as it was made.
// The second record of the same shape opens with the room the first used.
TEST(MeasurementRecord, ValuesShareOneBlockThatOutlivesTheRecord) {
  // These lists outlive both rounds, so the values in them are read again after their records have
  // been destroyed.
  std::vector<ValuePtr> kept;
  std::vector<std::pair<std::string, Json>> seen;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Measurement m({.values = kResults, .deviceInfo = info(), .general = kSetup, .averaged = kResults, .status = "1"});
    m.parse();
    std::vector<ValuePtr> made;
    for (const ProfileValues* values : {&m.values(), &m.avergaedvalues()}) {
      for (const auto& [profile, list] : *values) made.insert(made.end(), list.begin(), list.end());
    }
    // Two texts with two profiles of three values each make 12.
    ASSERT_EQ(made.size(), 12u);
    // The addresses are compared as integers, because ordering pointers to separate objects with
    // less-than has no specified result.
    const auto [low, high] = std::minmax_element(made.begin(), made.end(), [](const ValuePtr& a, const ValuePtr& b) {
      return reinterpret_cast<std::uintptr_t>(a.get()) < reinterpret_cast<std::uintptr_t>(b.get());
    });
    // In one piece: within the room for one item per comma.
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(high->get()) - reinterpret_cast<std::uintptr_t>(low->get()),
              2 * 9 * ValueBlock::kRoomPerValue);
    for (const auto& v : made) {
      kept.push_back(v);
      // Name and value are noted while the record still exists, to be compared once it is gone.
      seen.emplace_back(v->name(), v->value());
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->name(), seen[i].first);
    EXPECT_EQ(kept[i]->value(), seen[i].second);
  }
}

// Scopes nest; a block takes more from the heap once its first room is used
// up, and a value made after the last scope has ended is made on its own.
TEST(MeasurementRecord, ValueBlockScopesNestAndGrow) {
  // A scope left open by earlier code on this thread would spoil the checks below, so none may be
  // current at the start.
  EXPECT_EQ(ValueBlock::current(), nullptr);
  std::vector<ValuePtr> inner;
  ValuePtr outer;
  {
    const ValueBlock::Scope a(1);
    const auto* blockA = ValueBlock::current();
    ASSERT_NE(blockA, nullptr);
    {
      // Opened for ten, given two hundred.
      const ValueBlock::Scope b(10);
      EXPECT_NE(ValueBlock::current(), blockA);
      // Names too long to sit inside a string object of their own.
      for (int i = 0; i < 200; ++i)
        inner.push_back(make_value<NamedResult>("a name longer than a short string " + std::to_string(i), i));
    }
    // When the inner scope ends, the outer block becomes current again; it is not lost or replaced
    // by a new one.
    EXPECT_EQ(ValueBlock::current(), blockA);
    // Made after the inner scope closed, so this value has to come from the outer block.
    outer = make_value<NamedResult>("outer", -1.0);
  }
  EXPECT_EQ(ValueBlock::current(), nullptr);
  const ValuePtr after = make_value<NamedResult>("after", 2.0);
  // All scopes have ended by now, so only the values themselves can be keeping their blocks alive.
  // The long names check that text stored outside the value object has survived as well.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(inner[i]->name(), "a name longer than a short string " + std::to_string(i));
    EXPECT_EQ(inner[i]->value(), Json(double(i)));
  }
  EXPECT_EQ(outer->name(), "outer");
  EXPECT_EQ(after->value(), Json(2.0));
}

// A result reply of commas alone (16 KiB of them: some 8,000 items) opens no
// block of megabytes; a few items open room for as many values.
TEST(MeasurementRecord, ValueBlockOpensBoundedForManyItems) {
  // The count asked for, 16382, lies above the limit, so the opening room is cut to the limit.
  // Seven lies below it and gets exactly seven places; a block opened too small can still grow.
  EXPECT_EQ(ValueBlock::opening_room(2 * 8191), ValueBlock::kMaxOpeningValues * ValueBlock::kRoomPerValue);
  EXPECT_EQ(ValueBlock::opening_room(7), 7 * ValueBlock::kRoomPerValue);
}

}  // namespace
}  // namespace quillon
