// "getStatus", "sendRawCommand", "startMeasurement" and "stopMeasurement"
// through the dispatcher against simulated instruments and the weather station.
#include <gtest/gtest.h>

#include <algorithm>

#include "requestActions/ActionTestSupport.h"
#include "requestActions/getResults.h"

namespace quillon {
namespace {

using test::ActionWorld;
using test::serials_of;
using Strings = std::vector<std::string>;
// The message expected when an exchange with an instrument breaks off in the middle of a request.
// The tests below compare with it to tell that case from an ordinary refusal.
constexpr const char* kUnhandled = "An unhandled error occurred during execution. Please try again!";

// Counts how often the simulated instrument received exactly this command. The tests use it to
// prove that something was not sent, which the reply alone cannot show.
int count_of(const sim::Instrument& instrument, const std::string& command) {
  const auto commands = instrument.commands();
  return static_cast<int>(std::count(commands.begin(), commands.end(), command));
}

TEST(DeviceStatus, OneObjectPerSelectedInstrumentInRegistryOrder) {
  ActionWorld w;
  sim::WeatherStation station;
  // The weather station is added between the two instruments, so the expected lists also show that
  // it is skipped without disturbing the order of the others.
  w.add(ActionWorld::config("630", "22001"));
  w.add_weather(station);
  w.add(ActionWorld::config("410", "22002"));
  const std::string weatherSerial = w.weather[0]->serial();
  struct Case {
    Json params;
    Strings serials;
  };
  // No "devices", null and an empty list all select everything. Serials match as text or as
  // number, and naming 22002 both ways still gives one object. The order of the request does not
  // matter. "22001 " with a trailing space matches nothing, and an empty selection is still "ok".
  const Case cases[] = {
      {Json::object(), {"22001", "22002"}},
      {Json{{"devices", nullptr}}, {"22001", "22002"}},
      {Json{{"devices", Json::array()}}, {"22001", "22002"}},
      {Json{{"devices", {"22002", "22001"}}}, {"22001", "22002"}},
      {Json{{"devices", {"22002", 22002}}}, {"22002"}},
      {Json{{"devices", {"22001 "}}}, {}},
      {Json{{"devices", {weatherSerial}}}, {}},
      {Json{{"devices", {"nope"}}}, {}},
  };
  for (const auto& c : cases) {
    Json reply = w.run(Json{{"Request", "getStatus"}, {"Params", c.params}});
    EXPECT_EQ(reply["Status"], "ok") << c.params.dump();
    // The key is present even when nothing was selected, as an empty array.
    ASSERT_TRUE(reply.contains("Response"));
    EXPECT_EQ(serials_of(reply), c.serials) << c.params.dump();
  }
  const Json status = w.run(R"({"Request": "getStatus", "Params": {"devices": ["22001"]}})")["Response"][0];
  Strings keys;
  for (auto& [k, v] : status.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is checked as well as their names.
  EXPECT_EQ(keys, (Strings{"serial", "type", "deviceName", "firmware", "battery", "memorySize", "memoryFree",
                           "measurementStatus", "measurementType", "intPeriod", "nerida", "connection type", "status"}));
  EXPECT_EQ(status["memorySize"], 2.0);
  EXPECT_EQ(status["memoryFree"], 50);
  EXPECT_EQ(status["intPeriod"], 1);
  EXPECT_EQ(status["status"], "ok");
  // The status request chose this part size for the instrument. Without a chooser the value stays
  // at 131072, as the last test of these shows.
  EXPECT_EQ(w.dsc->getStepSize("22001"), 32768);
}

TEST(DeviceStatus, LostInstrumentEndsTheRequestAfterTheEarlierOnes) {
  ActionWorld w;
  w.add(ActionWorld::config("630", "22001"));
  w.add(ActionWorld::config("630", "22002"));
  w.add(ActionWorld::config("630", "22003"));
  // The second of three instruments drops its link, so the reply must keep 22001, turn into an
  // error and never get to 22003.
  w.instrument(1).misbehave({.kind = sim::Misbehaviour::Kind::Drop, .prefix = ""});
  Json reply = w.run(R"({"Request": "getStatus"})");
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], kUnhandled);
  EXPECT_EQ(serials_of(reply), (Strings{"22001"}));
  // Zero status queries at the third instrument: the loop ended at the lost one instead of going
  // on past it.
  EXPECT_EQ(count_of(w.instrument(2), "#7,BS;"), 0);
}

TEST(RawCommand, RepliesPerInstrumentAndRefusals) {
  ActionWorld w;
  sim::WeatherStation station;
  w.add(ActionWorld::config("630", "22001"));
  w.add_weather(station);
  w.add(ActionWorld::config("410", "22002"));
  struct Case {
    const char* params;
    const char* status;
    // An absent key and an empty array are different answers. A missing command gives no
    // "Response", while a "devices" of the wrong type gives an error together with an empty array.
    std::optional<Json> response;  // no value: no "Response" key
  };
  const Case cases[] = {
      {R"({"command": "#1,U?;"})", "ok",
       Json::parse(R"([{"serial": "22001", "response": "#1,U630;"}, {"serial": "22002", "response": "#1,U410;"}])")},
      {R"({"command": "#1,U?;", "devices": [22002]})", "ok",
       Json::parse(R"([{"serial": "22002", "response": "#1,U410;"}])")},
      {R"({"command": "#1,U?;", "devices": ["0412"]})", "ok", Json::array()},
      {R"({"command": ""})", "error", std::nullopt},
      {R"({})", "error", std::nullopt},
      {R"({"command": "#1,U?;", "devices": "22001"})", "error", Json::array()},
  };
  for (const auto& c : cases) {
    // The same world serves all cases and the instrument keeps its command list, so a refusal is
    // checked by an unchanged count and not by zero.
    const int before = count_of(w.instrument(0), "#1,U?;");
    Json reply = w.run(Json{{"Request", "sendRawCommand"}, {"Params", Json::parse(c.params)}});
    EXPECT_EQ(reply["Status"], c.status) << c.params << reply.dump();
    if (c.response) {
      EXPECT_EQ(reply["Response"], *c.response) << c.params;
    } else {
      EXPECT_FALSE(reply.contains("Response")) << c.params;
      EXPECT_EQ(reply["StatusMessage"], "The \"command\" parameter is missing");
      // A request without a usable command is refused before anything goes out to the instruments.
      EXPECT_EQ(count_of(w.instrument(0), "#1,U?;"), before);
    }
  }
}

TEST(RawCommand, AFailedExchangeEndsTheRequestKeepingEarlierReplies) {
  // A reply of the wrong group, an unreadable one and a lost link must all end the same way: the
  // request stops, and what 22001 answered stays in the reply.
  for (auto kind : {sim::Misbehaviour::Kind::WrongGroup, sim::Misbehaviour::Kind::Garbage,
                    sim::Misbehaviour::Kind::Drop}) {
    ActionWorld w;
    w.add(ActionWorld::config("630", "22001"));
    w.add(ActionWorld::config("630", "22002"));
    w.add(ActionWorld::config("630", "22003"));
    // The fault is tied to the tested command by its prefix, so other traffic with this instrument
    // is not affected.
    w.instrument(1).misbehave({.kind = kind, .prefix = "#1,W?;"});
    Json reply = w.run(R"({"Request": "sendRawCommand", "Params": {"command": "#1,W?;"}})");
    EXPECT_EQ(reply["Status"], "error") << static_cast<int>(kind);
    EXPECT_EQ(reply["StatusMessage"], kUnhandled);
    EXPECT_EQ(reply["Response"], Json::parse(R"([{"serial": "22001", "response": "#1,W1.00;"}])"));
    EXPECT_EQ(count_of(w.instrument(2), "#1,W?;"), 0);
  }
}

TEST(RawCommand, ControlCharactersOfACommandNeverReachTheLogRaw) {
  ActionWorld w;
  w.add(ActionWorld::config("630", "22001"));
  // Escape, carriage return and line feed stand in the command, and a line feed in the serial as
  // well, so both values taken from the request pass through the log.
  Json reply = w.run(Json{{"Request", "sendRawCommand"},
                          {"Params", {{"command", "#1,U?;\x1b[2J\r\nforged line"}, {"devices", {"22001\n"}}}}});
  EXPECT_EQ(reply["Status"], "ok");
  // Without "devices" the command goes to the instrument, which answers the "#1,U?;" at its start.
  // This brings the text to the link's log as well as to the request's.
  reply = w.run(Json{{"Request", "sendRawCommand"}, {"Params", {{"command", "#1,U?;\x1b[2J\r\nforged line"}}}});
  EXPECT_EQ(reply["Response"][0]["response"], "#1,U630;");
  int shown = 0;
  for (const auto& [level, text] : w.log.lines()) {
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos) << text;
    // Adds 1 for a line that contains the text. Without this count the loop would also succeed if
    // the command were not logged at all.
    shown += text.find("forged line") != std::string::npos;
  }
  EXPECT_GE(shown, 2);  // the request line and the link's command line
}

TEST(MeasurementSwitch, CommandsReachTheSelectedInstruments) {
  struct Case {
    const char* command;
    const char* params;
    std::vector<bool> measuring;  // per instrument afterwards (all start measuring)
  };
  // Each row starts with three measuring instruments. Missing and empty "devices" stop all three,
  // 22003 as a number and "22001" as text leave just the middle one running, and unknown serials
  // change nothing. The start row leaves all three measuring.
  const Case cases[] = {
      {"stopMeasurement", R"({})", {false, false, false}},
      {"stopMeasurement", R"({"devices": []})", {false, false, false}},
      {"stopMeasurement", R"({"devices": [22003, "22001"]})", {false, true, false}},
      {"stopMeasurement", R"({"devices": ["0412", "x"]})", {true, true, true}},
      {"startMeasurement", R"({"devices": ["22002"]})", {true, true, true}},
  };
  for (const auto& c : cases) {
    ActionWorld w;
    sim::WeatherStation station;
    for (const char* serial : {"22001", "22002", "22003"}) {
      auto cfg = ActionWorld::config("630", serial);
      cfg.measuring = true;
      w.add(cfg);
    }
    w.add_weather(station);
    Json reply = w.run(Json{{"Request", c.command}, {"Params", Json::parse(c.params)}});
    EXPECT_EQ(reply["Status"], "ok") << c.command << c.params;
    // A switch answers with its status alone, unlike getStatus, which has a "Response" even for an
    // empty selection.
    EXPECT_FALSE(reply.contains("Response"));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(w.instrument(i).measuring(), c.measuring[i]) << c.params << i;
  }
}

TEST(MeasurementSwitch, FailedWriteIsAnErrorForThatInstrumentAndALostOneEndsTheRequest) {
  ActionWorld w;
  for (const char* serial : {"22001", "22002", "22003"}) {
    auto cfg = ActionWorld::config("630", serial);
    cfg.measuring = true;
    w.add(cfg);
  }
  // The write of the stop command fails on the first link while the link itself stays up. This is
  // the mild failure: it is reported for 22001, and the other two are still stopped.
  w.links[0]->fail_writes_of("#1,S0;");
  Json reply = w.run(R"({"Request": "stopMeasurement"})");
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "Stopping the measurement failed on device 22001");
  EXPECT_TRUE(w.instrument(0).measuring());
  EXPECT_FALSE(w.instrument(1).measuring());
  EXPECT_FALSE(w.instrument(2).measuring());

  // From here on 22002 and 22003 are stopped. Now the second instrument drops its link at the
  // start command, which is the severe failure and ends the request.
  w.instrument(1).misbehave({.kind = sim::Misbehaviour::Kind::Drop, .prefix = "#1,S1;"});
  reply = w.run(R"({"Request": "startMeasurement"})");
  EXPECT_EQ(reply["Status"], "error");
  // Searched for instead of compared whole, so the message may carry other text around it.
  EXPECT_NE(reply["StatusMessage"].get<std::string>().find(kUnhandled), std::string::npos);
  EXPECT_FALSE(w.instrument(2).measuring());  // after the lost one: nothing sent
}

TEST(DeviceActions, TableNamesLevelsAndTheSettingReadAtBuild) {
  ActionWorld w;
  struct Case {
    const char* name;
    // The level expected while the setting that disables external login is off, and below it the
    // level while it is on. The result and status queries change from requireOnWifi to
    // NeverRequire; commands and setup actions stay at requireOnAccessPoint.
    EtokenRequireLevel whenOff;
    EtokenRequireLevel whenOn;
  };
  using L = EtokenRequireLevel;
  const Case cases[] = {
      {"copySetup", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"getResults", L::requireOnWifi, L::NeverRequire},
      {"getSetup", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"getSpectrumResults", L::requireOnWifi, L::NeverRequire},
      {"getStatus", L::requireOnWifi, L::NeverRequire},
      {"sendRawCommand", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"setSetup", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"startMeasurement", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"stopMeasurement", L::requireOnAccessPoint, L::requireOnAccessPoint},
      {"getResultsHistory", L::requireOnWifi, L::NeverRequire},
      {"getSpectrumHistory", L::requireOnWifi, L::NeverRequire},
  };
  auto table = w.dispatcher->Actions()->actions();
  // Has to be an ASSERT: the loops below use the same index for both lists. The rows must follow
  // the order of the table, so a new action needs its row at the same position.
  ASSERT_EQ(table.size(), std::size(cases));
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i]->name, cases[i].name);
    EXPECT_TRUE(table[i]->deprecatedNames.empty());
    EXPECT_FALSE(table[i]->wsOnly());
    EXPECT_EQ(table[i]->tokenRequire(), cases[i].whenOff) << cases[i].name;
  }
  w.disabledExternalLogin = true;
  // Changing the setting does not reach actions that already exist. initActionArray() builds them
  // anew, and the table has to be fetched again afterwards to see the new levels.
  EXPECT_EQ(w.dispatcher->Actions()->at("getResults")->tokenRequire(), L::requireOnWifi);  // read once
  w.dispatcher->initActionArray();
  table = w.dispatcher->Actions()->actions();
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i]->tokenRequire(), cases[i].whenOn) << cases[i].name;
  // Without the setting anywhere the fallback is on.
  DeviceActionServices s = w.services();
  // Hands back the fallback it is given, as if the setting were stored nowhere. The NeverRequire
  // below therefore shows what the action itself passes as fallback.
  s.setting = [](const std::string&, const Json& fallback) { return fallback; };
  EXPECT_EQ(GetResultsAction(nullptr, s).tokenRequire(), L::NeverRequire);
  // Built without a part-size chooser the actions work all the same.
  w.add(ActionWorld::config("630", "22001"));
  // A second dispatcher whose actions get a null chooser, next to the one of the world.
  InterpretInterface plain([&] { return device_and_measurement_actions(nullptr, w.services()); }, &w.tokens);
  for (const char* text : {R"({"Request": "getStatus"})", R"({"Request": "getSetup", "Params": {"device": "22001"}})",
                           R"({"Request": "stopMeasurement"})", R"({"Request": "getResultsHistory"})"}) {
    Request request(Json::parse(text), std::string("127.0.0.1"));
    plain.interpret_Request(request);
    EXPECT_EQ(request.response_["Status"], "ok") << text << request.response_.dump();
  }
  // None of the four requests above touched the part size, because their actions had no chooser to
  // report to.
  EXPECT_EQ(w.dsc->getStepSize("22001"), 131072);
  // A caller from outside without a token is refused the access-point level.
  Json reply = w.run(R"({"Request": "sendRawCommand", "Params": {"command": "#1,U?;"}})", "10.1.2.3");
  EXPECT_EQ(reply["StatusMessage"], "Invalid or missing token");
}

}  // namespace
}  // namespace quillon
