// "getResults" and "getSpectrumResults" through the dispatcher against
// simulated instruments.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "requestActions/ActionTestSupport.h"

namespace quillon {
namespace {

using test::ActionWorld;
using test::result_names;
using test::serials_of;
using Strings = std::vector<std::string>;

TEST(LiveResults, SelectionOfInstruments) {
  ActionWorld w;
  auto a = w.add(ActionWorld::config("630", "22001"));
  auto b = w.add(ActionWorld::config("630", "22002"));
  auto c = w.add(ActionWorld::config("630", "22003"));  // connected, never polled
  w.poll(*a);
  w.poll(*b);
  struct Case {
    const char* params;
    Strings serials;
  };
  const Case cases[] = {
      {R"({})", {"22001", "22002", "22003"}},
      {R"({"devices": null})", {"22001", "22002", "22003"}},
      {R"({"devices": []})", {"22001", "22002", "22003"}},
      {R"({"devices": ["22002", "22001"]})", {"22001", "22002"}},
      {R"({"devices": ["22002", "22002"]})", {"22002"}},
      {R"({"devices": [22001]})", {"22001"}},
      {R"({"devices": ["99999"]})", {}},
      {R"({"devices": ["22003"]})", {"22003"}},
  };
  for (const auto& c : cases) {
    Json reply = w.run(Json{{"Request", "getResults"}, {"Params", Json::parse(c.params)}});
    EXPECT_EQ(reply["Status"], "ok") << c.params << reply.dump();
    EXPECT_EQ(serials_of(reply), c.serials) << c.params;
  }
  // No Params at all; an instrument not polled yet answers its identity
  // with no results; every selected instrument is marked.
  Json reply = w.run(R"({"Request": "getResults"})");
  EXPECT_EQ(serials_of(reply), (Strings{"22001", "22002", "22003"}));
  EXPECT_FALSE(reply["Response"][0]["results"].empty());
  EXPECT_TRUE(reply["Response"][2]["results"].empty());
  // Averaged results need a decoded setup: the unpolled one has no entry.
  EXPECT_EQ(serials_of(w.run(R"({"Request": "getResults", "Params": {"average": true}})")),
            (Strings{"22001", "22002"}));
  for (const char* s : {"22001", "22002", "22003"}) EXPECT_EQ(w.dsc->getStepSize(s), 32768) << s;
  // A single text instead of a list is no selection.
  reply = w.run(R"({"Request": "getResults", "Params": {"devices": "22001"}})");
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "The \"devices\" parameter must be a list of serials");
}

TEST(LiveResults, EmptyRegistryAnswersAnEmptyList) {
  ActionWorld w;
  for (const char* command : {"getResults", "getSpectrumResults"}) {
    Json reply = w.run(Json{{"Request", command}});
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Response"], Json::array()) << command;
  }
}

TEST(LiveResults, ParametersShapeTheEntry) {
  ActionWorld w;
  auto d = w.add(ActionWorld::config("630", "63001"));
  w.poll(*d);
  const Json all = w.run(R"({"Request": "getResults"})")["Response"][0];
  ASSERT_FALSE(all["results"].empty());
  const Strings names = result_names(all);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(all["serial"], "63001");
  EXPECT_EQ(all["measurementMode"], "sound");
  EXPECT_FALSE(all.contains("integration period"));
  Strings keys;
  for (auto& [k, v] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys.back(), "results");
  for (const auto& r : all["results"]) EXPECT_EQ(r["unit"], "dB");

  const std::string first = names.front(), last = names.back();
  struct Case {
    Json params;
    std::function<void(const Json&)> check;
  };
  const Case cases[] = {
      {Json{{"results", Json::array({last, first, "NOPE"})}},
       [&](const Json& e) { EXPECT_EQ(result_names(e), (Strings{first, last})); }},
      {Json{{"results", Json::array()}}, [&](const Json& e) { EXPECT_EQ(result_names(e), names); }},
      {Json{{"results", first + ";" + last}},
       [&](const Json& e) {
         for (const auto& n : result_names(e)) EXPECT_NE((first + ";" + last).find(n), std::string::npos);
         EXPECT_GE(e["results"].size(), 2u);
       }},
      {Json{{"average", 1}}, [&](const Json& e) { EXPECT_TRUE(e.contains("integration period")); }},
      {Json{{"average", true}}, [&](const Json& e) { EXPECT_EQ(e["integration period"], "1s"); }},
      {Json{{"average", "true"}}, [&](const Json& e) { EXPECT_FALSE(e.contains("integration period")); }},
      {Json{{"average", 2}}, [&](const Json& e) { EXPECT_FALSE(e.contains("integration period")); }},
      {Json{{"vibrationsDB", true}}, [&](const Json& e) { EXPECT_EQ(e, all); }},
  };
  for (const auto& c : cases) {
    Json reply = w.run(Json{{"Request", "getResults"}, {"Params", c.params}});
    ASSERT_EQ(reply["Status"], "ok") << c.params.dump();
    ASSERT_EQ(reply["Response"].size(), 1u) << c.params.dump();
    c.check(reply["Response"][0]);
  }
}

TEST(LiveResults, VibrationUnitsByTypeAndSwitch) {
  struct Case {
    const char* type;
    bool vibrationsDB;
    const char* unit;
  };
  const Case cases[] = {
      {"410", false, "m/s\u00b2"},
      {"410", true, "dB"},
      {"740", false, "mm/s"},
      {"740", true, "dB"},
  };
  for (const auto& c : cases) {
    ActionWorld w;
    auto d = w.add(ActionWorld::config(c.type, "1"));
    w.poll(*d);
    Json params = c.vibrationsDB ? Json{{"vibrationsDB", true}} : Json::object();
    Json reply = w.run(Json{{"Request", "getResults"}, {"Params", params}});
    ASSERT_EQ(reply["Response"].size(), 1u) << c.type;
    const Json& e = reply["Response"][0];
    EXPECT_EQ(e["measurementMode"], "vibrations") << c.type;
    ASSERT_FALSE(e["results"].empty());
    for (const auto& r : e["results"]) EXPECT_EQ(r["unit"], c.unit) << c.type << " " << r.dump();
  }
}

TEST(LiveResults, ParallelCallersWithDifferentUnitsNeverSeeEachOthersUnits) {
  ActionWorld w;
  auto d = w.add(ActionWorld::config("410", "41001"));
  w.poll(*d, 3);
  const auto record = w.store.get("41001");
  const Json recordBefore = record->get().to_json();
  const auto windowBefore = w.store.get_buffer_window("41001", 10);

  const Json dbReply = w.run(R"({"Request": "getResults", "Params": {"vibrationsDB": 1}})");
  const Json linReply = w.run(R"({"Request": "getResults"})");
  ASSERT_NE(dbReply, linReply);
  std::atomic<int> mismatches{0};
  auto client = [&](const char* text, const Json& expected) {
    for (int i = 0; i < 200; ++i) {
      if (w.run(text) != expected) ++mismatches;
    }
  };
  std::thread t1(client, R"({"Request": "getResults", "Params": {"vibrationsDB": 1}})", dbReply);
  std::thread t2(client, R"({"Request": "getResults"})", linReply);
  std::thread t3(client, R"({"Request": "getSpectrumResults", "Params": {"vibrationsDB": true}})",
                 w.run(R"({"Request": "getSpectrumResults", "Params": {"vibrationsDB": true}})"));
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(mismatches.load(), 0);
  // The stored record and the history keep the values as read.
  EXPECT_EQ(w.store.get("41001"), record);
  EXPECT_EQ(record->get().to_json(), recordBefore);
  for (const auto& r : recordBefore["results"]) EXPECT_EQ(r["unit"], "dB");
  const auto windowAfter = w.store.get_buffer_window("41001", 10);
  ASSERT_TRUE(windowBefore && windowAfter);
  EXPECT_EQ(windowAfter->result_data, windowBefore->result_data);
}

TEST(LiveResults, LostInstrumentAnswersItsMarker) {
  ActionWorld w;
  auto d = w.add(ActionWorld::config("630", "63001"));
  w.poll(*d);
  w.instrument(0).misbehave({.kind = sim::Misbehaviour::Kind::Drop, .prefix = ""});
  EXPECT_THROW(d->Device_loop_step(), Disconnected);
  d->disconnected();  // what the polling loop does next: marker record, out of the registry
  ASSERT_TRUE(w.store.get("63001")->disconnected());
  Json reply = w.run(R"({"Request": "getResults"})");
  EXPECT_EQ(reply["Status"], "ok");
  // The lost instrument is out of the registry: nothing is answered for it.
  EXPECT_EQ(reply["Response"], Json::array());
  // Asked by name it is not connected either.
  EXPECT_EQ(w.run(R"({"Request": "getResults", "Params": {"devices": ["63001"]}})")["Response"], Json::array());
}

TEST(LiveResults, WeatherStationOnlyWhenNoDevicesAreNamed) {
  ActionWorld w;
  sim::WeatherStation station;
  auto d = w.add(ActionWorld::config("630", "63001"));
  w.poll(*d);
  auto meteo = w.add_weather(station);
  const std::string serial = meteo->serial();
  Json reply = w.run(R"({"Request": "getResults"})");
  ASSERT_EQ(serials_of(reply), (Strings{"63001", serial}));
  const Json& e = reply["Response"][1];
  EXPECT_EQ(e["measurementMode"], "meteo");
  std::map<std::string, Json> units;
  for (const auto& r : e["results"]) units[r["name"]] = r["unit"];
  EXPECT_EQ(units["Temperature"], "\u00b0C");
  EXPECT_EQ(units["Pressure"], "hPa");
  EXPECT_EQ(serials_of(w.run(Json{{"Request", "getResults"}, {"Params", {{"devices", {serial}}}}})), Strings{});
  // Averaged results: the station has none, the request still succeeds.
  reply = w.run(R"({"Request": "getResults", "Params": {"average": true}})");
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(serials_of(reply), Strings{"63001"});
  // Spectra: never the station, but its read time is noted.
  reply = w.run(R"({"Request": "getSpectrumResults"})");
  EXPECT_EQ(serials_of(reply), Strings{"63001"});
  EXPECT_EQ(w.dsc->getStepSize(serial), 32768);
}

TEST(LiveSpectrum, EntriesPerKindOfInstrument) {
  ActionWorld w;
  auto sound = w.add(ActionWorld::config("630", "63001"));
  auto vib = w.add(ActionWorld::config("410", "41001"));
  auto unpolled = w.add(ActionWorld::config("630", "63002"));
  w.poll(*sound);
  w.poll(*vib);
  Json reply = w.run(R"({"Request": "getSpectrumResults", "Params": {"results": ["x"], "average": true}})");
  ASSERT_EQ(reply["Status"], "ok") << reply.dump() << w.log.texts(LoggerClass::Level::Error).back();
  ASSERT_EQ(serials_of(reply), (Strings{"63001", "41001"}));
  const Json& s = reply["Response"][0];
  EXPECT_EQ(s["measurementMode"], "sound");
  EXPECT_TRUE(s.contains("resultType"));
  ASSERT_FALSE(s["results"].empty());
  for (const auto& band : s["results"]) {
    EXPECT_TRUE(band["value"].is_number()) << band.dump();
    EXPECT_EQ(band["unit"], "dB");
  }
  const Json& v = reply["Response"][1];
  EXPECT_EQ(v["measurementMode"], "vibrations");
  for (const auto& band : v["results"]) {
    ASSERT_TRUE(band["value"].is_array()) << band.dump();
    EXPECT_EQ(band["value"].size(), 3u);
    EXPECT_EQ(band["unit"], "m/s\u00b2");
  }
  // The unpolled instrument holds its first, empty record: marked, no entry.
  EXPECT_EQ(w.dsc->getStepSize("63002"), 32768);
  EXPECT_EQ(w.dsc->getStepSize("41001"), 32768);

  Json db = w.run(R"({"Request": "getSpectrumResults", "Params": {"devices": [41001], "vibrationsDB": "yes"}})");
  ASSERT_EQ(db["Response"].size(), 1u);
  for (const auto& band : db["Response"][0]["results"]) EXPECT_EQ(band["unit"], "dB");
}

}  // namespace
}  // namespace quillon
