// The main road on the built gateway: simulated instruments dial in, and
// HTTP and WebSocket clients read their results, spectra, status and
// history with the simulator's values, names and units.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "e2e/E2eWorld.h"
#include "e2e/WsGreeting.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

struct Model {
  const char* type;
  const char* serial;
  std::vector<std::string> names;  // result names the setup gives
  const char* unit;                // unit of results and bands
  int bands;                       // band values the simulator sends
  int shownBands;                  // bands in the reply (vibration: three axes each)
};

// The simulator's setup: profile 1 filter A detector F, profile 2 filter C
// detector S; the 870 takes its peak filter from the profile.
const Model kModels[] = {
    {"870", "870001", {"LAFmax", "LApeak", "LAeq", "LCSmax", "LCeq"}, "dB", 12, 12},
    {"410", "410001", {"Max X", "P-P X", "Peak X", "aw X", "awv X"}, "m/s²", 108, 36},
};
const std::set<double> kSoundValues = {64.3, 58.1, 70.0, 70.2, 61.0};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct MainRoad : testing::Test {
  World world;
  void SetUp() override {
    ASSERT_TRUE(world.start()) << world.gw.output();
    for (const auto& m : kModels) world.dial(m.type, m.serial, rising_bands(m.bands));
    ASSERT_TRUE(world.wait_results({kModels[0].serial, kModels[1].serial})) << world.gw.log("debug.log");
  }
};

TEST_F(MainRoad, HttpClientsReadResultsSpectraAndStatusOfEachInstrument) {
  Json results = world.api("getResults");
  Json spectra = world.api("getSpectrumResults");
  Json spectraDb = world.api("getSpectrumResults", {{"vibrationsDB", true}});
  Json status = world.api("getStatus");
  for (const Json* reply : {&results, &spectra, &spectraDb, &status}) EXPECT_EQ(reply->value("Status", ""), "ok") << reply->dump();

  for (const auto& m : kModels) {
    SCOPED_TRACE(m.type);
    const bool vibration = m.bands != m.shownBands;
    Json entry = entry_of(results, m.serial);
    ASSERT_TRUE(entry.is_object()) << results.dump();
    EXPECT_EQ(entry.value("measurementMode", ""), vibration ? "vibrations" : "sound");
    EXPECT_EQ(entry.value("status", ""), "ok");
    EXPECT_EQ(result_names(entry), sorted(m.names)) << entry.dump();
    for (const auto& v : entry["results"]) {
      EXPECT_EQ(v.value("unit", ""), m.unit) << v.dump();
      ASSERT_TRUE(v["value"].is_number()) << v.dump();
      if (!vibration) {
        EXPECT_TRUE(kSoundValues.count(v["value"].get<double>())) << v.dump();
      }
    }

    for (const Json* reply : {&spectra, &spectraDb}) {
      const bool inDb = reply == &spectraDb || !vibration;
      Json spectrum = entry_of(*reply, m.serial);
      ASSERT_TRUE(spectrum.is_object()) << reply->dump();
      ASSERT_EQ(spectrum["results"].size(), static_cast<std::size_t>(m.shownBands)) << spectrum.dump();
      EXPECT_EQ(spectrum.value("resultType", ""), "1/3 Octave");
      for (int i = 0; i < m.shownBands; ++i) {
        const Json& band = spectrum["results"][i];
        EXPECT_FALSE(band.value("name", "").empty()) << band.dump();
        EXPECT_EQ(band.value("unit", ""), inDb ? "dB" : m.unit) << band.dump();
        const double first = 30.0 + 0.25 * i;
        if (!vibration) {
          EXPECT_DOUBLE_EQ(band["value"].get<double>(), first) << band.dump();
          continue;
        }
        ASSERT_TRUE(band["value"].is_array() && band["value"].size() == 3) << band.dump();
        for (int axis = 0; axis < 3; ++axis) {
          const double db = first + 0.25 * m.shownBands * axis;
          const double shown = band["value"][axis].get<double>();
          if (inDb) {
            EXPECT_NEAR(shown, db, 1e-4) << band.dump();
          } else {
            EXPECT_GT(shown, 0.0) << band.dump();  // linear, never the dB number
            EXPECT_LT(shown, db) << band.dump();
          }
        }
      }
    }

    Json state = entry_of(status, m.serial);
    ASSERT_TRUE(state.is_object()) << status.dump();
    EXPECT_EQ(state.value("firmware", ""), "1.00");
    EXPECT_EQ(state.value("deviceName", ""), "Sim");
    EXPECT_EQ(state.value("measurementStatus", ""), "start");
    EXPECT_EQ(state["connection type"], Json::array({"TCP"}));
    EXPECT_EQ(state.value("battery", 0), 85);
  }
}

TEST_F(MainRoad, WebSocketClientsGetTheSameAnswersAsHttpClients) {
  test::WsTestClient client(world.gw.ports().ws);
  take_greeting(client);
  for (const char* command : {"getResults", "getStatus", "getSpectrumResults"}) {
    SCOPED_TRACE(command);
    client.send(to_reply_text(Json{{"Request", command}}));
    std::optional<std::string> text = client.next(std::chrono::seconds(20));
    ASSERT_TRUE(text) << "no reply";
    Json overWs = Json::parse(*text);
    Json overHttp = world.api(command);
    EXPECT_EQ(overWs.value("Request", ""), command);
    EXPECT_EQ(overWs.value("Status", ""), "ok") << *text;
    for (const auto& m : kModels) {
      Json a = entry_of(overWs, m.serial);
      Json b = entry_of(overHttp, m.serial);
      ASSERT_TRUE(a.is_object() && b.is_object()) << *text;
      EXPECT_EQ(result_names(a), result_names(b));
      EXPECT_EQ(a.value("type", ""), b.value("type", ""));
    }
  }
}

TEST_F(MainRoad, HistoryHoldsTheSecondsPolledForEachInstrument) {
  // The history writer starts after the gateway's replay wait.
  Json reply;
  ASSERT_TRUE(eventually(
      [&] {
        reply = world.api("getResultsHistory", {{"period", 60}});
        // Three polled (not gap) seconds in every column of every instrument.
        for (const auto& m : kModels) {
          Json e = entry_of(reply, m.serial);
          if (!e.is_object() || e["results"].empty()) return false;
          for (const auto& column : e["results"]) {
            std::size_t numbers = 0;
            for (const auto& v : column["values"]) numbers += v.is_null() ? 0 : 1;
            if (numbers < 3) return false;
          }
        }
        return true;
      },
      std::chrono::seconds(60)))
      << reply.dump();
  for (const auto& m : kModels) {
    SCOPED_TRACE(m.type);
    Json e = entry_of(reply, m.serial);
    std::vector<std::string> names;
    for (const auto& column : e["results"]) {
      names.push_back(column.value("name", ""));
      std::size_t numbers = 0;
      for (const auto& v : column["values"]) {
        if (v.is_null()) continue;
        ++numbers;
        if (m.bands == m.shownBands) {
          EXPECT_TRUE(kSoundValues.count(v.get<double>())) << column.dump();
        }
      }
      EXPECT_GE(numbers, 3u) << column.dump();
      EXPECT_EQ(column["unit"], m.unit) << column.dump();
    }
    EXPECT_EQ(sorted(names), sorted(m.names));
    EXPECT_TRUE(e.contains("timestamp")) << e.dump();
  }
  Json spectrum = world.api("getSpectrumHistory", {{"period", 60}, {"devices", Json::array({kModels[0].serial})}});
  EXPECT_EQ(spectrum.value("Status", ""), "ok") << spectrum.dump();
  EXPECT_TRUE(entry_of(spectrum, kModels[0].serial).is_object()) << spectrum.dump();
}

}  // namespace
}  // namespace quillon::e2e
