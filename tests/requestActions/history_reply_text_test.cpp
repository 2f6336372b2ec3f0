// The history replies are written straight as text from the ring's numbers.
// Their bytes must be those of the reply built the earlier way, one JSON
// value per number, each converted by UnitConverter::convert_value: the
// reference below is that way, kept here as the oracle.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>

#include "Measurement/UnitConverter.h"
#include "requestActions/ActionTestSupport.h"
#include "requestActions/HistoryConversion.h"
#include "requestActions/getSpectrumHistory.h"

namespace quillon {
namespace {

using test::ActionWorld;
// In seconds, while the replies carry milliseconds: T0 + 3 shows as 1700000003000.
constexpr double T0 = 1'700'000'000.0;

// The earlier conversion of one number: as read when nothing converts, no
// value when the conversion fails.
std::optional<std::pair<Json, std::string>> reference_convert(double sample, const std::string& originalUnit,
                                                              const std::string& target) {
  // Two outcomes must stay apart. An empty result means there was nothing to convert, and the
  // sample goes out with its own unit. An exception means the conversion failed, and nullopt lets
  // the caller show the sample without a unit.
  try {
    auto converted = UnitConverter::convert_value(Json(sample), originalUnit, target, false);
    if (!converted) return std::make_pair(Json(sample), originalUnit);
    return converted;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works column by column, with one value for each second of the window. A column that holds fewer
// samples than the window has seconds is filled up with null, and NaN becomes null too.
template <class Window>
Json reference_results_entry(const Window& window, bool vibrationsDB) {
  const std::string target = history_target_unit(vibrationsDB, window.context_type, window.device_type);
  Json list = Json::array();
  for (const auto& column : window.result_cols) {
    auto u = window.result_units.find(column);
    const std::string firstUnit = u == window.result_units.end() ? std::string("dB") : u->second;
    auto d = window.result_data.find(column);
    Json values = Json::array();
    // Stays null until reference_convert returns a number, and the last such number sets it. A
    // failed conversion leaves it alone, so a column of 77.7 dB followed by 1e308 dB keeps the
    // unit of the first.
    Json unit;
    for (long long i = 0; i < window.count; ++i) {
      std::optional<double> sample;
      if (d != window.result_data.end() && i < static_cast<long long>(d->second.size())) sample = d->second[i];
      if (!sample || std::isnan(*sample)) {
        values.push_back(nullptr);
      } else if (auto c = reference_convert(*sample, firstUnit, target)) {
        values.push_back(c->first);
        unit = c->second;
      } else {
        values.push_back(*sample);
      }
    }
    list.push_back(Json{{"name", column}, {"values", values}, {"unit", unit}});
  }
  Json entry = history_header(window.header);
  // Seconds become whole milliseconds by truncation. A window without a real sample gets no
  // timestamp here.
  if (window.last_real_ts) entry["timestamp"] = static_cast<long long>(std::trunc(*window.last_real_ts * 1000.0));
  entry["results"] = list;
  return entry;
}

// Whole bands only (no names asked for): a band with a whole column shows
// it, a band of axis columns shows the three axes per second.
template <class Window>
Json reference_spectrum_entry(const Window& window, bool vibrationsDB) {
  const std::string target = history_target_unit(vibrationsDB, window.context_type, window.device_type);
  // The unit that comes with each converted number is dropped here: unlike a results column, a
  // spectrum band names the target unit whatever its levels did.
  auto column_values = [&](const std::string& column) {
    auto u = window.spectrum_units.find(column);
    const std::string firstUnit = u == window.spectrum_units.end() ? std::string("dB") : u->second;
    auto d = window.spectrum_data.find(column);
    // A Json value starts as null, so a second without a sample needs no write.
    std::vector<Json> out(static_cast<std::size_t>(window.count));
    for (std::size_t i = 0; i < out.size(); ++i) {
      std::optional<double> sample;
      if (d != window.spectrum_data.end() && i < d->second.size()) sample = d->second[i];
      if (!sample || std::isnan(*sample)) continue;
      auto c = reference_convert(*sample, firstUnit, target);
      out[i] = c ? c->first : Json(*sample);
    }
    return out;
  };
  // Keeps the bands in the order their columns first appear, which the map below loses by sorting
  // on the name.
  std::vector<std::string> order;
  std::map<std::string, std::array<std::optional<std::string>, 4>> bands;  // X, Y, Z, whole
  for (const auto& column : window.spectrum_cols) {
    std::string bare = column;
    int slot = 3;
    if (auto tag = match_axis_tag(column)) {
      // Cuts the tag off, so "[X] 1.0k" is filed under "1.0k" in slot 0, beside its Y and Z
      // columns. An untagged "2.0k" keeps its name and goes to slot 3.
      bare = column.substr(tag->second);
      slot = tag->first;
    }
    if (!bands.count(bare)) order.push_back(bare);
    bands[bare][static_cast<std::size_t>(slot)] = column;
  }
  // When no second in the window is stamped, the entry goes out without its header and its bands
  // show a null unit.
  bool anyStamp = false;
  for (const auto& t : window.timestamps) anyStamp = anyStamp || t.has_value();
  Json list = Json::array();
  for (const auto& bare : order) {
    const auto& b = bands[bare];
    std::array<std::vector<Json>, 4> cols;
    for (std::size_t a = 0; a < 4; ++a) {
      if (b[a]) cols[a] = column_values(*b[a]);
    }
    Json values = Json::array();
    for (std::size_t i = 0; i < static_cast<std::size_t>(window.count); ++i) {
      const bool stamped = i < window.timestamps.size() && window.timestamps[i].has_value();
      // A second without a stamp is a single null, even for a band of axes. A stamped second of
      // such a band is a list of three, with null in the place of a missing axis.
      if (!stamped) {
        values.push_back(nullptr);
      } else if (b[3]) {
        values.push_back(cols[3][i]);
      } else {
        Json three = Json::array();
        for (std::size_t a = 0; a < 3; ++a) three.push_back(b[a] ? cols[a][i] : Json());
        values.push_back(three);
      }
    }
    list.push_back(Json{{"name", bare}, {"values", values}, {"unit", anyStamp ? Json(target) : Json()}});
  }
  Json entry = anyStamp ? history_header(window.header) : Json::object();
  if (window.last_real_ts) entry["timestamp"] = static_cast<long long>(std::trunc(*window.last_real_ts * 1000.0));
  entry["results"] = list;
  return entry;
}

// Types 410 and 740 count as vibration, any other as sound. The "measurement" key of the header
// does not appear in the pinned reply below, so history_header is expected to leave it out.
HistorySample sample_of(const std::string& serial, const std::string& type, std::vector<HistoryValue> results,
                        std::vector<HistoryValue> spectrum) {
  HistorySample s;
  s.header = Json{{"serial", serial}, {"type", "RZ " + type}, {"status", "ok"}, {"measurement", "start"}};
  const bool vibration = type == "410" || type == "740";
  s.measurement_type = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
  s.device_type = type;
  s.results = std::move(results);
  s.spectrum = std::move(spectrum);
  return s;
}

// Numbers that take every road: decimals, negative, whole, large, tiny,
// subnormal, past the range of the linear form, a text and nothing.
const std::vector<Json> kLevels = {40.5, -12.25, 0.1,     94.0,    123456.789, 1e20,  -300.0, 5e-324,
                                   0.0,  -0.0,   1e308,  -1e308,   85.04999,   "N/A", nullptr, 33.333333333333336};

TEST(HistoryReplyText, BytesAsBuiltValueByValue) {
  struct Case {
    const char* type;
    bool vibrationsDB;
  };
  // Type 410 runs twice because vibrationsDB goes into the choice of the target unit, so the same
  // levels take a different road.
  const Case cases[] = {{"630", false}, {"410", false}, {"740", false}, {"410", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.vibrationsDB ? " in dB" : ""));
    ActionWorld w;
    const std::string serial = std::string(c.type) + "01";
    w.add(ActionWorld::config(c.type, serial));
    const bool vibration = std::string(c.type) != "630";
    // One second per level; "LCpeak" only in every third second; a gap
    // second after the fifth; three silent seconds at the end.
    double t = T0;
    for (std::size_t i = 0; i < kLevels.size(); ++i, t += 1) {
      std::vector<HistoryValue> results = {{"LAeq", kLevels[i], "dB"}};
      // The offsets give the columns different levels in one second: at i = 9 LAeq has -0.0 while
      // LCpeak has nullptr. Temp first appears at i = 1, so the second before it has no sample.
      if (i % 3 == 0) results.push_back({"LCpeak", kLevels[(i + 5) % kLevels.size()], "dB"});
      if (i % 4 == 1) results.push_back({"Temp", kLevels[(i + 2) % kLevels.size()], "\u00b0C"});
      std::vector<HistoryValue> spectrum;
      const Json next = kLevels[(i + 1) % kLevels.size()];
      if (vibration) {
        // The three tagged columns make 1.0k a band of axes and the untagged 2.0k is a whole band,
        // so one reply shows both shapes.
        spectrum = {{"[X] 1.0k", kLevels[i], "dB"}, {"[Y] 1.0k", next, "dB"}, {"[Z] 1.0k", 70.0, "dB"},
                    {"2.0k", next, "dB"}};
      } else {
        spectrum = {{"63.0", kLevels[i], "dB"}, {"1.0k", next, "dB"}};
      }
      w.store.put_sample(sample_of(serial, c.type, results, spectrum), serial, t);
      // Moving t gives the gap a second of its own, T0 + 6, and the loop step then puts the next
      // level at T0 + 7. Without the move the gap would fall on the second of the sample just
      // stored.
      if (i == 5) w.store.put_sample(std::nullopt, serial, t += 1);
    }
    w.clock.set(t + 2);
    // The list of histories is read without waiting for the writer; a window waits.
    ASSERT_TRUE(w.store.get_buffer_window(serial, 1));
    for (const char* request : {"getResultsHistory", "getSpectrumHistory"}) {
      SCOPED_TRACE(request);
      Json params{{"period", 60}};
      if (c.vibrationsDB) params["vibrationsDB"] = true;
      Request r(Json{{"Request", request}, {"Params", params}}, std::string("127.0.0.1"));
      w.dispatcher->interpret_Request(r);
      const std::string sent = r.write_reply();
      auto window = w.store.get_buffer_window(serial, 60);
      ASSERT_TRUE(window);
      // The outer object is borrowed from the request's own reply, so this test compares just what
      // stands under "Response". The keys around it are held by the pinned test below.
      Json reference = r.response_;
      reference["Response"] = Json::array({std::string(request) == "getResultsHistory"
                                               ? reference_results_entry(*window, c.vibrationsDB)
                                               : reference_spectrum_entry(*window, c.vibrationsDB)});
      EXPECT_EQ(sent, to_reply_text(reference));
      // The text carries converted numbers, nulls, and (past the range) levels as read.
      EXPECT_NE(sent.find("null"), std::string::npos);
    }
  }
}

// The exact bytes of a small history reply, so a change of the writer
// cannot move a key, a separator or a digit unnoticed.
TEST(HistoryReplyText, PinnedBytesOfASmallReply) {
  ActionWorld w;
  w.store.put_sample(sample_of("S1", "630", {{"LAeq", 40.5, "dB"}, {"Temp", 21.25, "\u00b0C"}}, {}), "S1", T0);
  w.store.put_sample(sample_of("S1", "630", {{"LAeq", 41.04999, "dB"}, {"LCpeak", 94.0, "dB"}}, {}), "S1", T0 + 1);
  w.store.put_sample(std::nullopt, "S1", T0 + 2);
  // The text "N/A" has to come out as null, while -0.0 is a number and keeps its sign.
  w.store.put_sample(sample_of("S1", "630", {{"LAeq", "N/A", "dB"}, {"LCpeak", -0.0, "dB"}}, {}), "S1", T0 + 3);
  w.store.put_sample(sample_of("V1", "410", {{"Aeq", 80.0, "dB"}, {"Veq", 77.7, "dB"}}, {}), "V1", T0 + 2);
  w.store.put_sample(sample_of("V1", "410", {{"Aeq", 123.4567, "dB"}, {"Veq", 1e308, "dB"}}, {}), "V1", T0 + 3);
  // One second past the last samples, so each column ends in null. S1 shows five values, T0 to T0
  // + 4, but V1 only three, because its window begins at its own first sample, T0 + 2.
  w.clock.set(T0 + 4);
  ASSERT_TRUE(w.store.get_buffer_window("S1", 1));
  ASSERT_TRUE(w.store.get_buffer_window("V1", 1));
  Request r(Json{{"Request", "getResultsHistory"}, {"Params", {{"period", 5}}}}, std::string("127.0.0.1"));
  w.dispatcher->interpret_Request(r);
  // For 80 dB, 80 / 20 = 4 and the expected 0.01 is 1e4 times 1e-6. On the same scale 123.4567 dB
  // is about 1.4888 and reads 1.49, and 77.7 dB is about 0.00767 and reads 0.0077. 1e308 is past
  // range and stands as read.
  EXPECT_EQ(r.write_reply(),
            R"({"Request": "getResultsHistory", "Status": "ok", "Response": [)"
            R"({"serial": "S1", "type": "RZ 630", "status": "ok", "timestamp": 1700000003000, "results": [)"
            R"({"name": "LAeq", "values": [40.5, 41.04999, null, null, null], "unit": "dB"}, )"
            R"({"name": "Temp", "values": [21.25, null, null, null, null], "unit": "\u00b0C"}, )"
            R"({"name": "LCpeak", "values": [null, 94.0, null, -0.0, null], "unit": "dB"}]}, )"
            R"({"serial": "V1", "type": "RZ 410", "status": "ok", "timestamp": 1700000003000, "results": [)"
            R"({"name": "Aeq", "values": [0.01, 1.49, null], "unit": "m/s\u00b2"}, )"
            R"({"name": "Veq", "values": [0.0077, 1e+308, null], "unit": "m/s\u00b2"}]}]})");
}

TEST(HistoryReplyText, OneConversionPerColumn) {
  struct Case {
    double level;
    const char* original;
    const char* target;
    const char* text;       // "" : the reference text
    bool keepsUnit;         // the number is shown in the column's unit
  };
  // Pairs that do not convert, such as the unknown "furlongs", show the level as read and still
  // return a unit. The 1e308 row is the one that returns none, because its converted level is past
  // range.
  const Case cases[] = {
      {80.0, "dB", kUnitAcceleration, "", true},
      {80.0, "dB", kUnitVelocity, "", true},
      {-300.0, "dB", kUnitVelocity, "", true},
      {1e308, "dB", kUnitVelocity, "1e+308", false},
      {80.0, "dB", "dB", "80.0", true},
      {21.3, "\u00b0C", kUnitVelocity, "21.3", true},
      {80.0, "dB", "furlongs", "80.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.original) + " -> " + c.target);
    const ColumnConversion conversion(c.original, c.target);
    std::string out;
    const std::string* unit = conversion.append(out, c.level);
    auto reference = reference_convert(c.level, c.original, c.target);
    // The reference is looked at only in rows without a text of their own. Where a conversion
    // fails it is empty and must not be dereferenced; the unit check below is guarded in the same
    // way by the null pointer.
    EXPECT_EQ(out, *c.text ? std::string(c.text) : to_reply_text(reference->first));
    ASSERT_EQ(unit != nullptr, c.keepsUnit);
    if (unit) {
      EXPECT_EQ(*unit, reference->second);
    }
  }
}

}  // namespace
}  // namespace quillon
