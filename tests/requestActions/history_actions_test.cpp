// "getResultsHistory" and "getSpectrumHistory" through the dispatcher over a
// real history store: windows with gaps, null columns, units, axis names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>

#include "Measurement/UnitConverter.h"
#include "requestActions/BadParameter.h"
#include "requestActions/ActionTestSupport.h"
#include "requestActions/getSpectrumHistory.h"

namespace quillon {
namespace {

using test::ActionWorld;
using test::serials_of;
using Strings = std::vector<std::string>;
// A whole second, so T0 + n falls exactly on a slot and T0 + 0.5 lies inside one. The replies give
// times in milliseconds, hence the factor 1000 in the expectations.
constexpr double T0 = 1'700'000'000.0;

// Carries more keys than a history entry shows. "measurement" and "measurementMode" must not turn
// up there, which the key lists in the tests below check.
Json header_of(const std::string& serial, const std::string& type) {
  return Json{{"serial", serial}, {"type", type}, {"status", "ok"}, {"measurement", "start"}, {"measurementMode", "x"}};
}

// A sound level sample. The averaged value is present in every one of them, so that "average":
// true has a column of its own, "LAeq avg", to answer with.
HistorySample sound(const std::string& serial, std::vector<HistoryValue> results, std::vector<HistoryValue> spectrum = {}) {
  HistorySample s;
  s.header = header_of(serial, "RZ 630");
  s.device_type = "630";
  s.results = std::move(results);
  s.averaged = {{"LAeq avg", 50.0, "dB"}};
  s.spectrum = std::move(spectrum);
  return s;
}

// A vibration sample with values in dB. The device type matters here: it decides which linear unit
// the history converts to when "vibrationsDB" is not sent.
HistorySample vibration(const std::string& serial, const std::string& type, std::vector<HistoryValue> results,
                        std::vector<HistoryValue> spectrum = {}) {
  HistorySample s;
  s.header = header_of(serial, "RZ " + type);
  s.measurement_type = MeasurementType::VIBRATION;
  s.device_type = type;
  s.results = std::move(results);
  s.spectrum = std::move(spectrum);
  return s;
}

// The expected linear value comes from the converter itself. The tests thus check which unit was
// chosen and that the conversion took place, not the arithmetic of it.
Json linear(double db, const char* unit) {
  return UnitConverter::convert_value(Json(db), "dB", std::string(unit), false)->first;
}

// Uses at(), which throws when the entry or its results are missing, so a wrong reply shows up at
// once instead of as a confusing comparison.
Json entry_results(const Json& reply, std::size_t i = 0) { return reply.at("Response").at(i).at("results"); }

// History of "S1": seconds 0 and 1 with LAeq, second 2 a gap, second 3 with
// LAeq and LCpeak; asked at second 5 (two silent seconds since).
struct ResultsHistory : ::testing::Test {
  ResultsHistory() {
    // Seconds 0 to 3 are stored and seconds 4 and 5 are silent, so the whole history is six slots
    // long. The expected sizes of 6 below come from this.
    w.clock.set(T0 + 5);
    w.store.put_sample(sound("S1", {{"LAeq", 40.5, "dB"}}), "S1", T0);
    w.store.put_sample(sound("S1", {{"LAeq", 41.0, "dB"}}), "S1", T0 + 1);
    w.store.put_sample(std::nullopt, "S1", T0 + 2);
    w.store.put_sample(sound("S1", {{"LAeq", "N/A", "dB"}, {"LCpeak", 70.25, "dB"}}), "S1", T0 + 3);
    // The list of histories is read without waiting for the writer; a window waits.
    w.store.get_buffer_window("S1", 1);
  }
  Json ask(const Json& params) { return w.run(Json{{"Request", "getResultsHistory"}, {"Params", params}}); }
  ActionWorld w;
};

TEST_F(ResultsHistory, WindowWithGapsNullColumnsAndTrailingSeconds) {
  // Ten seconds are asked for but six exist. The window is not padded at its start.
  Json reply = ask(Json{{"period", 10}});
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  ASSERT_EQ(reply["Response"].size(), 1u);
  const Json& e = reply["Response"][0];
  Strings keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"serial", "type", "status", "timestamp", "results"}));
  // The time of the last real sample, second 3, not of the request at second 5.
  EXPECT_EQ(e["timestamp"], static_cast<long long>(T0 + 3) * 1000);
  // Three kinds of missing value end up as null: the gap at second 2, the "N/A" of LAeq at second
  // 3, and the silent seconds 4 and 5. LCpeak first appears at second 3 and is filled with nulls
  // before it, so both columns have the same length.
  EXPECT_EQ(e["results"], Json::parse(R"([
    {"name": "LAeq", "values": [40.5, 41.0, null, null, null, null], "unit": "dB"},
    {"name": "LCpeak", "values": [null, null, null, 70.25, null, null], "unit": "dB"}])"));
  EXPECT_EQ(w.dsc->getStepSize("S1"), 32768);
}

// A second connection holding buffer.db's write lock, as another program or
// a stalled disk would, until it is released.
class DatabaseWriteLock {
 public:
  explicit DatabaseWriteLock(const std::filesystem::path& db) {
    sqlite3_open(db.c_str(), &conn_);
    sqlite3_busy_timeout(conn_, 20'000);  // the store's own passes come and go
    // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would wait for the first write
    // statement, and nothing would be locked until then.
    held_ = sqlite3_exec(conn_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Works whether or not the test has released the lock already, because release() clears held_.
  // The transaction is rolled back before the connection is closed.
  ~DatabaseWriteLock() {
    release();
    sqlite3_close(conn_);
  }
  // False when the lock could not be taken within the busy timeout. A test has to check it, since
  // otherwise it would run against an unlocked database.
  bool held() const { return held_; }
  void release() {
    if (held_) sqlite3_exec(conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* conn_ = nullptr;
  bool held_ = false;
};

TEST(ResultsHistoryLockedDatabase, AReconnectedInstrumentsHistoryIsAnsweredWhileTheDatabaseIsLocked) {
  // The flusher and the cleaner run all the time and would wait for the
  // lock as long as it is held.
  ActionWorld w([](LastValueSettings& s) {
    // Passes every 5 ms make it near certain that some are waiting while the lock is held. The
    // busy timeout of an hour keeps them from giving up, so a reply that depends on them cannot
    // slip through within the 20 seconds allowed below.
    s.flush_interval = std::chrono::milliseconds(5);
    s.cleanup_interval = std::chrono::milliseconds(5);
    s.db_busy_timeout = std::chrono::hours(1);
  });
  w.clock.set(T0);
  w.store.put_sample(sound("S1", {{"LAeq", 40.0, "dB"}}), "S1", T0);
  // Waits for the writer to take the first sample while the database is still free. The lock is
  // taken after that.
  ASSERT_TRUE(w.store.get_buffer_window("S1"));
  DatabaseWriteLock lock(w.dir / "buffer.db");
  ASSERT_TRUE(lock.held());
  // From now on every database pass waits for the lock.
  w.store.put_sample(sound("S1", {{"LAeq", 41.0, "dB"}}), "S1", T0 + 1);
  // The second sample is counted although no pass can write it to the database now, so the window
  // is served without the file.
  ASSERT_EQ(w.store.get_buffer_window("S1")->count, 2);

  // The instrument drops and comes back after ten silent seconds.
  w.store.disconnected("S1");
  // Seconds 2 to 11 are the ten silent ones. The period of 13 covers seconds 0 to 12, and with the
  // clock at 12.5 no silent second follows the last sample.
  w.store.put_sample(sound("S1", {{"LAeq", 45.0, "dB"}}), "S1", T0 + 12);
  w.clock.set(T0 + 12.5);
  // Runs on its own thread, so the test can give up waiting after a time instead of hanging with
  // the request.
  auto reply = std::async(std::launch::async, [&] {
    return w.run(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 13}}}});
  });
  const bool answered = reply.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the ASSERT. The future of std::async waits for its task when destroyed, and
  // reply is destroyed before lock, so leaving the test early with the lock held would block for
  // as long as the request does.
  lock.release();  // so that a reply stuck behind the database still comes back
  ASSERT_TRUE(answered) << "history waited behind the locked database";
  const Json r = reply.get();
  ASSERT_EQ(r["Status"], "ok") << r.dump();
  EXPECT_EQ(entry_results(r)[0]["values"],
            Json::parse("[40.0, 41.0, null, null, null, null, null, null, null, null, null, null, 45.0]"));
}

TEST_F(ResultsHistory, PeriodRules) {
  struct Case {
    Json period;
    int slots;  // -1: no entry
  };
  // Text that is no whole number, null and an array fall back to the default, which covers all six
  // slots; "2.5" is among them. Numbers are cut towards zero: 3.99 gives 3, and -0.5 gives 0. True
  // counts as 1. Zero and below leave the instrument out of the reply, and values too large for an
  // integer give the whole history.
  const Case cases[] = {
      {Json("120"), 6},  {Json(299.9), 6},   {Json("abc"), 6},  {Json("2.5"), 6},    {Json(nullptr), 6},
      {Json::array(), 6}, {Json(3), 3},      {Json(3.99), 3},   {Json(" 3 "), 3},     {Json(true), 1},
      {Json(false), -1}, {Json(0), -1},      {Json(-5), -1},    {Json("-3"), -1},    {Json(-0.5), -1},
      {Json("99999999999999999999999"), 6},  {Json(1e300), 6},
  };
  for (const auto& c : cases) {
    Json reply = ask(Json{{"period", c.period}});
    ASSERT_EQ(reply["Status"], "ok") << c.period.dump();
    if (c.slots < 0) {
      EXPECT_EQ(reply["Response"], Json::array()) << c.period.dump();
      continue;
    }
    ASSERT_EQ(reply["Response"].size(), 1u) << c.period.dump();
    for (const auto& r : entry_results(reply)) EXPECT_EQ(r["values"].size(), std::size_t(c.slots)) << c.period.dump();
  }
  // Default 300; a window of only silent seconds has every unit null.
  EXPECT_EQ(entry_results(ask(Json::object()))[0]["values"].size(), 6u);
  // The window holds just second 5, which is silent. The columns are still listed, but no value in
  // the window could supply a unit.
  const Json silent = entry_results(ask(Json{{"period", 1}}));
  for (const auto& r : silent) {
    EXPECT_EQ(r["values"], Json::parse("[null]"));
    EXPECT_TRUE(r["unit"].is_null());
  }
}

TEST_F(ResultsHistory, ColumnsAverageAndDevices) {
  struct Case {
    Json params;
    Strings names;  // empty: no entry
  };
  // Columns come in the order of the history, not of the request. An empty list means all of them,
  // and a single string is split at the semicolons. Unknown names are dropped, and when none is
  // left there is no entry. "average" needs a real true: 1 and "true" leave the normal columns.
  const Case cases[] = {
      {Json{{"results", {"LCpeak"}}}, {"LCpeak"}},
      {Json{{"results", {"LCpeak", "LAeq"}}}, {"LAeq", "LCpeak"}},
      {Json{{"results", Json::array()}}, {"LAeq", "LCpeak"}},
      {Json{{"results", {"NOPE"}}}, {}},
      {Json{{"results", "LCpeak;LZmax"}}, {"LCpeak"}},
      {Json{{"average", true}}, {"LAeq avg"}},
      {Json{{"average", 1}}, {"LAeq", "LCpeak"}},
      {Json{{"average", "true"}}, {"LAeq", "LCpeak"}},
      {Json{{"devices", {"S1"}}}, {}},  // not connected now
  };
  for (const auto& c : cases) {
    Json reply = ask(c.params);
    ASSERT_EQ(reply["Status"], "ok") << c.params.dump();
    if (c.names.empty()) {
      EXPECT_EQ(reply["Response"], Json::array()) << c.params.dump();
      continue;
    }
    Strings names;
    for (const auto& r : entry_results(reply)) names.push_back(r["name"]);
    EXPECT_EQ(names, c.names) << c.params.dump();
  }
  // A connected instrument named by "devices", and the lost one left out.
  w.add(ActionWorld::config("630", "22001"));
  w.store.put_sample(sound("22001", {{"LAeq", 33.0, "dB"}}), "22001", T0 + 4);
  w.store.get_buffer_window("22001", 1);
  EXPECT_EQ(serials_of(ask(Json{{"devices", {"22001", "S1"}}})), (Strings{"22001"}));
  // Without "devices" the history of the lost S1 is answered too. S1 comes first, so the entries
  // are not sorted by serial.
  EXPECT_EQ(serials_of(ask(Json::object())), (Strings{"S1", "22001"}));
}

TEST(ResultsHistoryUnits, VibrationAndWeatherColumns) {
  struct Case {
    const char* type;
    bool vibrationsDB;
    Json expected;
    const char* unit;
  };
  // Types 410 and 875 convert to acceleration and 740 to velocity. With "vibrationsDB" the 80.0 dB
  // stays as stored.
  const Case cases[] = {
      {"410", false, linear(80.0, kUnitAcceleration), kUnitAcceleration},
      {"875", false, linear(80.0, kUnitAcceleration), kUnitAcceleration},
      {"740", false, linear(80.0, kUnitVelocity), kUnitVelocity},
      {"410", true, Json(80.0), "dB"},
  };
  for (const auto& c : cases) {
    ActionWorld w;
    w.clock.set(T0 + 0.5);  // no silent second yet
    w.store.put_sample(vibration("V", c.type, {{"RMS X", 80.0, "dB"}}), "V", T0);
    w.store.get_buffer_window("V", 1);
    Json params{{"period", 1}};
    // Sent as the string "false" on purpose: the presence of the parameter keeps the values in dB,
    // not what it says.
    if (c.vibrationsDB) params["vibrationsDB"] = "false";  // any given value counts
    Json reply = w.run(Json{{"Request", "getResultsHistory"}, {"Params", params}});
    ASSERT_EQ(reply["Response"].size(), 1u) << c.type;
    EXPECT_EQ(entry_results(reply)[0]["values"], Json::array({c.expected})) << c.type;
    EXPECT_EQ(entry_results(reply)[0]["unit"], c.unit) << c.type;
  }
  // Weather values keep their own units and numbers, with "vibrationsDB" present as well.
  ActionWorld w;
  w.clock.set(T0 + 0.5);
  HistorySample meteo;
  meteo.header = header_of("0412", "MAXIMET GMX600");
  meteo.measurement_type = MeasurementType::METEO;
  meteo.device_type = "MAXIMET GMX600";
  meteo.results = {{"Temperature", 21.3, "\u00b0C"}, {"Pressure", 1013.4, "hPa"}};
  w.store.put_sample(meteo, "0412", T0);
  w.store.get_buffer_window("0412", 1);
  Json reply = w.run(R"({"Request": "getResultsHistory", "Params": {"period": 1, "vibrationsDB": true}})");
  EXPECT_EQ(entry_results(reply), Json::parse(R"([{"name": "Temperature", "values": [21.3], "unit": "\u00b0C"},
                                                  {"name": "Pressure", "values": [1013.4], "unit": "hPa"}])"));
}

// A requested name is a band, optionally preceded by an axis in brackets. The parser returns the
// set of bare bands to fetch and, for each band, the columns to produce from it, under the name
// exactly as requested.
TEST(AxisNames, RequestedNamesSplitIntoBandsAndAxes) {
  struct Case {
    Json names;
    // No value means no filter, so all bands are wanted. Null and an empty list both give this.
    std::optional<std::set<std::string>> filter;
    std::map<std::string, std::vector<AxisOutput>> outputs;
  };
  // X, Y and Z in either case become axis 0, 1 and 2, and a column without an axis is the whole
  // band. Any whitespace after the bracket is skipped. The axis must be the very first thing in
  // the name: " [X] 1.0k" and "[W] 1.0k" are taken as bands of that name. A repeated "1.0k" gives
  // one column.
  const Case cases[] = {
      {nullptr, std::nullopt, {}},
      {Json::array(), std::nullopt, {}},
      {{"1.0k"}, std::set<std::string>{"1.0k"}, {{"1.0k", {{"1.0k", std::nullopt}}}}},
      {{"[X] 1.0k", "[z]1.0k"}, std::set<std::string>{"1.0k"}, {{"1.0k", {{"[X] 1.0k", 0}, {"[z]1.0k", 2}}}}},
      {{"[Y]   63.0"}, std::set<std::string>{"63.0"}, {{"63.0", {{"[Y]   63.0", 1}}}}},
      {{"[Y]\t\n63.0"}, std::set<std::string>{"63.0"}, {{"63.0", {{"[Y]\t\n63.0", 1}}}}},
      {{"1.0k", "[X] 1.0k", "1.0k"}, std::set<std::string>{"1.0k"}, {{"1.0k", {{"1.0k", std::nullopt}, {"[X] 1.0k", 0}}}}},
      {{" [X] 1.0k"}, std::set<std::string>{" [X] 1.0k"}, {{" [X] 1.0k", {{" [X] 1.0k", std::nullopt}}}}},
      {{"[W] 1.0k"}, std::set<std::string>{"[W] 1.0k"}, {{"[W] 1.0k", {{"[W] 1.0k", std::nullopt}}}}},
      {{"[X]"}, std::set<std::string>{""}, {{"", {{"[X]", 0}}}}},
  };
  for (const auto& c : cases) {
    const auto got = _parse_axis_map(c.names);
    EXPECT_EQ(got.bare_filter, c.filter) << c.names.dump();
    EXPECT_EQ(got.axis_map, c.outputs) << c.names.dump();
  }
  // A number among the names and a bare string in place of the list are both refused. The results
  // history is more lenient here and splits a bare string.
  EXPECT_THROW(_parse_axis_map(Json::array({"1.0k", 5})), BadParameter);
  EXPECT_THROW(_parse_axis_map(Json("1.0k")), BadParameter);
}

// Spectrum history of a 410 (bands 1.0k and 2.0k, three axes each) and a
// 630 (bands 63.0 and 1.0k): second 0 real, second 1 a gap, second 2 real,
// asked at second 3.
struct SpectrumHistory : ::testing::Test {
  SpectrumHistory() {
    w.add(ActionWorld::config("410", "41001"));
    w.add(ActionWorld::config("630", "63001"));
    w.clock.set(T0 + 3);
    for (int s : {0, 2}) {
      // Adds the second to each value, so the two real slots can be told apart: the 1.0k band is
      // 60, 61, 62 at second 0 and 62, 63, 64 at second 2.
      const double k = s;
      w.store.put_sample(vibration("41001", "410", {{"RMS X", 1.0, "dB"}},
                                   {{"1.0k", Json::array({60.0 + k, 61.0 + k, 62.0 + k}), "dB"},
                                    {"2.0k", Json::array({70.0 + k, 71.0 + k, 72.0 + k}), "dB"}}),
                         "41001", T0 + s);
      w.store.put_sample(sound("63001", {{"LAeq", 1.0, "dB"}}, {{"63.0", 30.0 + k, "dB"}, {"1.0k", 40.0 + k, "dB"}}),
                         "63001", T0 + s);
      // The gap is stored inside the loop, between the two real samples, so that the slots of an
      // instrument arrive in the order of time.
      if (s == 0) {
        w.store.put_sample(std::nullopt, "41001", T0 + 1);
        w.store.put_sample(std::nullopt, "63001", T0 + 1);
      }
    }
  }
  Json ask(const Json& params) {
    Json p = params;
    // Four seconds cover the three stored slots and the silent second 3. "vibrationsDB" is filled
    // in as well, so the expected values are the stored ones; a test that wants conversion calls
    // w.run() itself.
    if (!p.contains("period")) p["period"] = 4;
    if (!p.contains("vibrationsDB")) p["vibrationsDB"] = true;
    return w.run(Json{{"Request", "getSpectrumHistory"}, {"Params", p}});
  }
  ActionWorld w;
};

TEST_F(SpectrumHistory, WholeBandsByDefault) {
  Json reply = ask(Json::object());
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  ASSERT_EQ(serials_of(reply), (Strings{"41001", "63001"}));
  Strings keys;
  for (auto& [k, v] : reply["Response"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"serial", "type", "status", "timestamp", "results"}));
  EXPECT_EQ(reply["Response"][0]["timestamp"], static_cast<long long>(T0 + 2) * 1000);
  // A gap and a silent second look different for a band with three axes: the stored gap at second
  // 1 gives [null, null, null], the silent second 3 a plain null. The sound bands below have a
  // plain null for both.
  EXPECT_EQ(entry_results(reply, 0), Json::parse(R"([
    {"name": "1.0k", "values": [[60.0, 61.0, 62.0], [null, null, null], [62.0, 63.0, 64.0], null], "unit": "dB"},
    {"name": "2.0k", "values": [[70.0, 71.0, 72.0], [null, null, null], [72.0, 73.0, 74.0], null], "unit": "dB"}])"));
  EXPECT_EQ(entry_results(reply, 1), Json::parse(R"([
    {"name": "63.0", "values": [30.0, null, 32.0, null], "unit": "dB"},
    {"name": "1.0k", "values": [40.0, null, 42.0, null], "unit": "dB"}])"));
  EXPECT_EQ(w.dsc->getStepSize("63001"), 32768);
}

TEST_F(SpectrumHistory, RequestedNamesAndAxes) {
  struct Case {
    Json results;
    // Given in the order expected in the reply. An empty list means that the instrument has no
    // entry at all.
    std::vector<std::pair<std::string, Json>> vibration;  // name -> values; empty: no entry
    std::vector<std::pair<std::string, Json>> sound;
  };
  const Json x = Json::parse("[60.0, null, 62.0, null]");
  const Json z = Json::parse("[62.0, null, 64.0, null]");
  const Json whole = Json::parse("[[60.0, 61.0, 62.0], [null, null, null], [62.0, 63.0, 64.0], null]");
  const Json nulls = Json::parse("[null, null, null, null]");
  const Json s1k = Json::parse("[40.0, null, 42.0, null]");
  // Columns are grouped by band in the stored order, so 1.0k comes before 2.0k however they were
  // requested; within a band they follow the request. The 630 has no axes and answers an axis name
  // with a column of nulls. "[X]" and "[x]" are two columns with the same values, a repeated name
  // is one, and the band itself is case sensitive: "1.0K" matches nothing.
  const Case cases[] = {
      {{"[x] 1.0k"}, {{"[x] 1.0k", x}}, {{"[x] 1.0k", nulls}}},
      {{"[X] 1.0k", "1.0k", "[Z] 1.0k"}, {{"[X] 1.0k", x}, {"1.0k", whole}, {"[Z] 1.0k", z}},
       {{"[X] 1.0k", nulls}, {"1.0k", s1k}, {"[Z] 1.0k", nulls}}},
      {{"2.0k", "1.0k"}, {{"1.0k", whole}, {"2.0k", Json::parse("[[70.0, 71.0, 72.0], [null, null, null], [72.0, 73.0, 74.0], null]")}},
       {{"1.0k", s1k}}},
      {{"1.0k", "1.0k"}, {{"1.0k", whole}}, {{"1.0k", s1k}}},
      {{"[X] 1.0k", "[x] 1.0k"}, {{"[X] 1.0k", x}, {"[x] 1.0k", x}}, {{"[X] 1.0k", nulls}, {"[x] 1.0k", nulls}}},
      {{"9.9k"}, {}, {}},
      {{" [X] 1.0k"}, {}, {}},
      {{"[W] 1.0k"}, {}, {}},
      {{"[X]"}, {}, {}},
      {{"[x] 1.0K"}, {}, {}},
  };
  for (const auto& c : cases) {
    Json reply = ask(Json{{"results", c.results}});
    ASSERT_EQ(reply["Status"], "ok") << c.results.dump();
    std::size_t index = 0;
    // The vibration instrument was added first, so its entry comes first. The index moves on just
    // for instruments that are expected to answer, which keeps it in step when one of them has no
    // entry.
    for (const auto* expected : {&c.vibration, &c.sound}) {
      if (expected->empty()) continue;
      ASSERT_LT(index, reply["Response"].size()) << c.results.dump();
      Json want = Json::array();
      for (const auto& [name, values] : *expected) want.push_back(Json{{"name", name}, {"values", values}, {"unit", "dB"}});
      EXPECT_EQ(entry_results(reply, index), want) << c.results.dump();
      ++index;
    }
    EXPECT_EQ(reply["Response"].size(), index) << c.results.dump();
  }
  // One element that is not a string spoils the whole request, although "1.0k" alone would have
  // been answered.
  Json bad = ask(Json{{"results", {"1.0k", 7}}});
  EXPECT_EQ(bad["Status"], "error");
  EXPECT_EQ(bad["Response"], Json::array());
}

TEST_F(SpectrumHistory, UnitsPeriodsSilentWindowsAndExclusions) {
  // Converted without "vibrationsDB", each axis on its own.
  Json reply = w.run(R"({"Request": "getSpectrumHistory", "Params": {"period": 1, "devices": [41001], "results": ["[Y] 2.0k"]}})");
  EXPECT_EQ(entry_results(reply), Json::array({Json{{"name", "[Y] 2.0k"}, {"values", Json::parse("[null]")},
                                                    {"unit", nullptr}}}));
  EXPECT_FALSE(reply["Response"][0].contains("serial"));  // no stamped slot: no header
  EXPECT_EQ(reply["Response"][0]["timestamp"], static_cast<long long>(T0 + 2) * 1000);
  reply = w.run(R"({"Request": "getSpectrumHistory", "Params": {"period": 2, "devices": [41001], "results": ["[Y] 2.0k"]}})");
  // Two seconds take in second 2, where the Y axis of 2.0k is 71 + 2 = 73 dB. It is converted
  // because "vibrationsDB" was not sent.
  EXPECT_EQ(entry_results(reply)[0]["values"], Json::array({linear(73.0, kUnitAcceleration), nullptr}));
  EXPECT_EQ(entry_results(reply)[0]["unit"], kUnitAcceleration);

  struct Case {
    Json period;
    int slots;
  };
  // The same rules as for the results history: 2.9 is cut to 2, "abc" and null fall back to a
  // default that covers all four slots, and zero or less gives no entry.
  for (const Case& c : {Case{Json("2"), 2}, Case{Json(2.9), 2}, Case{Json("abc"), 4}, Case{Json(nullptr), 4},
                        Case{Json(0), -1}, Case{Json(-2), -1}}) {
    Json r = ask(Json{{"period", c.period}, {"devices", {"63001"}}});
    ASSERT_EQ(r["Status"], "ok") << c.period.dump();
    if (c.slots < 0) {
      EXPECT_EQ(r["Response"], Json::array()) << c.period.dump();
    } else {
      EXPECT_EQ(entry_results(r)[0]["values"].size(), std::size_t(c.slots)) << c.period.dump();
    }
  }
  // A lost instrument's history is kept but never answered here.
  w.store.put_sample(sound("LOST", {{"LAeq", 1.0, "dB"}}, {{"63.0", 1.0, "dB"}}), "LOST", T0 + 2);
  // The results history lists lost instruments when no devices are named; this request leaves them
  // out with and without "devices".
  EXPECT_EQ(serials_of(ask(Json{{"devices", {"LOST"}}})), Strings{});
  EXPECT_EQ(serials_of(ask(Json::object())), (Strings{"41001", "63001"}));
}

TEST(SpectrumHistoryWeather, TheWeatherStationNeverAnswers) {
  ActionWorld w;
  sim::WeatherStation station;
  auto meteo = w.add_weather(station);
  w.clock.advance(1);
  // The results history answers it like any instrument, in its own units,
  // once the history writer has taken its first report.
  Json reply;
  // The station's first report reaches the store in its own time, so the request is repeated until
  // the entry appears. The reply is declared outside the lambda, because the checks below read the
  // last one.
  ASSERT_TRUE(test::eventually([&] {
    reply = w.run(R"({"Request": "getResultsHistory"})");
    return serials_of(reply) == Strings{meteo->serial()};
  })) << reply.dump();
  // One column in degrees Celsius is enough to show that the station's own units come through.
  bool sawCelsius = false;
  for (const auto& r : entry_results(reply)) sawCelsius = sawCelsius || r["unit"] == "\u00b0C";
  EXPECT_TRUE(sawCelsius) << reply.dump();
  // The spectrum history leaves it out.
  reply = w.run(R"({"Request": "getSpectrumHistory"})");
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], Json::array());
  EXPECT_EQ(w.dsc->getStepSize(meteo->serial()), 32768);
}

}  // namespace
}  // namespace quillon
