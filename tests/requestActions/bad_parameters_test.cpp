// Wrongly typed, out-of-range, empty and oversized request parameters through
// the dispatcher with the whole table of request actions and two simulated
// instruments: each gets an error that names the parameter (or the reply
// that was already right), never the generic failure text, never a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Config.h"
#include "core/Constants.h"
#include "core/EventManager.h"
#include "requestActions/Base64.h"
#include "requestActions/FileActions.h"
#include "requestActions/LoginAttempts.h"
#include "requestActions/MqttSettingsActions.h"
#include "requestActions/SignInActions.h"
#include "requestActions/SystemActions.h"
#include "requestActions/ActionTestSupport.h"

namespace quillon::test {
namespace {

// Each test builds one WholeTable, sends its rows through run() and judges the "Status" and
// "StatusMessage" that come back. The Case tables pin exact texts, while the Sweep table crosses
// parameters with the output of wrong_values() and asks only that a refusal has a text of its own,
// free of this generic one. The rows of a test share the same instruments, configuration and login
// state, so a request that is accepted can change what later rows meet. A new row must therefore
// hold in the state left by the rows above it.
constexpr const char* kGeneric = "An unhandled error occurred during execution. Please try again!";

// The two instruments and every action of the request-action library in one
// dispatcher (the actions that need the automatic downloader or a socket
// have tests of their own).
struct WholeTable {
  // The lambda below keeps this pointer and dereferences cfg, so cfg has to be filled before the
  // table is built, and the object must stay at its address while requests run.
  WholeTable() {
    w.add(ActionWorld::config("630", "22001"));
    w.add(ActionWorld::config("630", "22002"));
    for (auto& d : w.devices) w.poll(*d);
    // The configuration starts from the defaults and has its paths in the temporary folder, so a
    // setConfig row that gets accepted stays inside this test.
    cfg = std::make_unique<Config>(ConfigPaths{w.dir.path(), w.dir / "websocketConfig.json", w.dir / "mqttConfig.json"},
                                   make_default_config(w.dir.path()), w.log);
    w.dispatcher = std::make_unique<InterpretInterface>(
        [this] {
          std::vector<ActionPtr> table = device_and_measurement_actions(w.dsc, w.services());
          add_file_actions(table, w.dsc, nullptr, w.services());
          SystemActionServices system{events, *cfg};
          system.dav.dataFolder = w.dir.path();
          add_system_actions(table, system);
          // These paths are where accepted broker files would go. The first test looks for
          // "mqttkey" afterwards to show that a refused "keyFile" left nothing behind.
          add_mqtt_settings_actions(table, events, *cfg,
                                    {w.dir / "mqttp", w.dir / "mqttca", w.dir / "mqttcert", w.dir / "mqttkey"});
          SignInServices signIn;
          signIn.passwordPath = w.dir / "password";
          // The sweep sends this same text as "oldPassword" to get as far as the "newPassword"
          // parameter; change both together.
          signIn.defaultPassword = "Initial123";
          // The sign-in actions and the dispatcher get the same token manager; with two separate
          // ones, a token issued by one would be unknown to the other.
          signIn.tokens = &w.tokens;
          signIn.attempts = &attempts;
          add_sign_in_actions(table, signIn);
          return table;
        },
        &w.tokens);
  }
  // A null params leaves "Params" out of the command, while an empty object is still sent. This is
  // how a row can tell "missing" from "empty", and also why an explicit "Params": null cannot be
  // sent through here.
  Json run(const std::string& request, const Json& params) {
    Json command{{"Request", request}};
    if (!params.is_null()) command["Params"] = params;
    return w.run(command);
  }

  ActionWorld w;
  EventManager events;
  LoginAttempts attempts;
  std::unique_ptr<Config> cfg;
};

struct Case {
  const char* request;
  Json params;  // null: no "Params" at all
  // Compared as a whole, not searched for, so a change of wording in an action has to be made here
  // too. The pointer is only borrowed.
  const char* message;
};

const char* const kDevices = "The \"devices\" parameter must be a list of serials";
const char* const kResults = "The \"results\" parameter must be a list of names or a text";
// getSpectrumHistory takes no single text for "results", unlike getResults and getResultsHistory,
// so {"results": "LAeq"} is an error for it and the message leaves out "or a text".
const char* const kSpectrumResults = "The \"results\" parameter must be a list of names";
const char* const kDate = "parameter must be a date text \"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\"";
// One text covers three kinds of failure: a value that is no text (5), a text that is not Base64
// ("abc") and well-formed Base64 that holds no setup file ("AAAA").
const char* const kSetupFile = "The \"file\" parameter must be a setup file as Base64 text";

// Puts the parameter's name in front of the shared ending: date_message("endDate") gives: The
// "endDate" parameter must be a date text, followed by the two accepted forms.
std::string date_message(const char* key) { return std::string("The \"") + key + "\" " + kDate; }

TEST(BadParameters, GetAnErrorNamingTheParameter) {
  WholeTable t;
  // The rows below store c_str() of these two strings, so both must stay alive and unchanged until
  // the loop is done.
  const std::string startDate = date_message("startDate");
  const std::string endDate = date_message("endDate");
  // Where an action needs several parameters, the others in the row are valid, so the named one is
  // what gets refused: sendRawCommand carries a proper "command" when "devices" is wrong.
  // "2024-13-01" has the right shape but month 13, which shows that the date is checked beyond its
  // form. The two setConfig rows differ on purpose: no "Params" and "Params" of the wrong type
  // have different texts.
  const Case cases[] = {
      {"getResultsHistory", Json{{"results", {{"a", 1}}}}, kResults},
      {"getResultsHistory", Json{{"results", 5}}, kResults},
      {"getResultsHistory", Json{{"devices", "nope"}}, kDevices},
      {"getResultsHistory", Json{{"devices", {{"a", 1}}}}, kDevices},
      {"getSpectrumHistory", Json{{"devices", "nope"}}, kDevices},
      {"getSpectrumHistory", Json{{"results", "LAeq"}}, kSpectrumResults},
      {"getSpectrumHistory", Json{{"results", Json::array({"LAeq", 5})}}, kSpectrumResults},
      {"getResults", Json{{"devices", "22001"}}, kDevices},
      {"getResults", Json{{"devices", 22001}}, kDevices},
      {"getResults", Json{{"results", true}}, kResults},
      {"getResults", Json{{"results", {{"a", 1}}}}, kResults},
      {"getSpectrumResults", Json{{"devices", true}}, kDevices},
      {"getStatus", Json{{"devices", {{"22001", 1}}}}, kDevices},
      {"startMeasurement", Json{{"devices", "22001"}}, kDevices},
      {"stopMeasurement", Json{{"devices", 1.5}}, kDevices},
      {"sendRawCommand", Json{{"command", 5}}, "The \"command\" parameter must be a text"},
      {"sendRawCommand", Json{{"command", Json::array({"#1,W?;"})}}, "The \"command\" parameter must be a text"},
      {"sendRawCommand", Json{{"command", "#1,W?;"}, {"devices", "22001"}}, kDevices},
      {"getFileList", Json{{"devices", "22001"}}, kDevices},
      {"getFileList", Json{{"startDate", 5}}, startDate.c_str()},
      {"getFileList", Json{{"startDate", "2024-13-01"}}, startDate.c_str()},
      {"getFileList", Json{{"endDate", "yesterday"}}, endDate.c_str()},
      {"getFileList", Json{{"endDate", nullptr}}, endDate.c_str()},
      {"getFileList", Json{{"types", 5}}, "The \"types\" parameter must be a list of texts"},
      {"setSetup", Json{{"device", "22001"}, {"file", 5}}, kSetupFile},
      {"setSetup", Json{{"device", "22001"}, {"file", "abc"}}, kSetupFile},
      {"setSetup", Json{{"device", "22001"}, {"file", "not base64 at all!"}}, kSetupFile},
      {"setSetup", Json{{"device", "22001"}, {"file", "AAAA"}}, kSetupFile},
      {"copySetup", Json{{"sourceDevice", "22001"}, {"targetDevices", "22002"}},
       "The \"targetDevices\" parameter must be a list of serials"},
      {"copySetup", Json{{"sourceDevice", "22001"}, {"targetDevices", {{"22002", true}}}},
       "The \"targetDevices\" parameter must be a list of serials"},
      {"setConfig", nullptr, "missing config param"},
      {"setConfig", Json::array(), "The \"Params\" must be an object, missing config param"},
      {"setDavConfig", nullptr, "missing config param"},
      {"setDavConfig", "x", "The \"Params\" must be an object, missing config param"},
      {"setMqttConfig", Json{{"host", 5}}, "The \"host\" parameter must be a text"},
      {"setMqttConfig", Json{{"host", Json::array({"broker"})}}, "The \"host\" parameter must be a text"},
      {"setMqttConfig", Json{{"password", 5}}, "The \"password\" parameter must be a text"},
      {"setMqttConfig", Json{{"caCert", {{"a", 1}}}}, "The \"caCert\" parameter must be a text"},
      {"setMqttConfig", Json{{"keyFile", "abc"}}, "The \"keyFile\" parameter must be a file as Base64 text"},
  };
  // Counted after the constructor has polled the instruments, so the comparison at the end sees
  // only what the rows caused.
  const std::size_t sent[] = {t.w.instrument(0).commands().size(), t.w.instrument(1).commands().size()};
  for (const auto& c : cases) {
    // Names the request and its parameters in a failure, which the line number inside a loop
    // cannot do.
    SCOPED_TRACE(std::string(c.request) + " " + c.params.dump());
    Json reply = t.run(c.request, c.params);
    // A failed expectation does not stop the loop, so one run reports all rows that are wrong.
    EXPECT_EQ(reply["Status"], "error") << reply.dump();
    EXPECT_EQ(reply["StatusMessage"], c.message) << reply.dump();
  }
  // Every refusal came before anything was sent to an instrument.
  EXPECT_EQ(t.w.instrument(0).commands().size(), sent[0]);
  EXPECT_EQ(t.w.instrument(1).commands().size(), sent[1]);
  // The row with "keyFile": "abc" must be refused before the file is written, not after.
  EXPECT_FALSE(std::filesystem::exists(t.w.dir / "mqttkey"));
}

// Here a wrong type falls into an answer the action gives anyway. A number as "path" counts as a
// missing path, an array as "password" is simply a wrong password, and an object as "device" is
// looked up and shown in the text as its JSON.
TEST(BadParameters, RepliesThatWereRightStayAsTheyWere) {
  WholeTable t;
  // "eighty" and 1e300 get the same port message: one is no number, the other is a number far
  // beyond 65535, and neither may end in a failed conversion.
  const Case cases[] = {
      {"sendRawCommand", Json{{"command", ""}}, "The \"command\" parameter is missing"},
      {"getSetup", Json{{"device", {{"a", 1}}}}, "Device {\"a\":1} is not connected"},
      {"setSetup", Json{{"file", ""}}, "The \"file\" parameter is missing"},
      {"copySetup", Json{{"targetDevices", Json::array()}}, "The \"targetDevices\" parameter is missing"},
      {"eraseDisk", Json{{"device", Json::array({1})}}, "Device not found"},
      {"deleteFiles", Json{{"device", "22001"}, {"path", 5}}, "The \"path\" parameter is missing"},
      {"setMqttConfig", Json{{"port", "eighty"}}, "Invalid MQTT broker port: must be an integer between 1 and 65535"},
      {"setMqttConfig", Json{{"port", 1e300}}, "Invalid MQTT broker port: must be an integer between 1 and 65535"},
      {"login", Json{{"password", Json::array()}}, "Wrong password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " " + c.params.dump());
    Json reply = t.run(c.request, c.params);
    EXPECT_EQ(reply["Status"], "error") << reply.dump();
    EXPECT_EQ(reply["StatusMessage"], c.message) << reply.dump();
  }
  // Out-of-range and odd windows are cut to what a window can hold.
  for (const Json& period : {Json(-5), Json(1e308), Json(18446744073709551615ULL), Json("99999999999999999999999"),
                             Json(true), Json::array()}) {
    // The values cover a negative number, a double far beyond any integer type, the largest
    // unsigned 64-bit number, a digit text too long for 64 bits and two types that are no number.
    SCOPED_TRACE(period.dump());
    // Only the status is checked, so this shows that the window is accepted, not how long it
    // became.
    EXPECT_EQ(t.run("getResultsHistory", Json{{"period", period}})["Status"], "ok");
    EXPECT_EQ(t.run("getSpectrumHistory", Json{{"period", period}})["Status"], "ok");
  }
}

// Every parameter each action reads, with the values of every JSON type but
// the one it takes, one at a time on top of a base that gets that far.
struct Sweep {
  const char* request;
  // Must hold what the action checks before it reads the key under test. For setSetup the "device"
  // is swept with a real setup file in the base, because an earlier refusal of the file would hide
  // it.
  Json base;
  const char* key;
  const char* takes;  // "text", "list", "serial" (text or number) or "any"
};

// Filters one list of 17 values by what the parameter takes: "text" leaves 15, "list" 15, "serial"
// 8 and "any" all 17. The last two values are there for their size, a text of 200000 characters
// and a list of 20000 serials. The lowest 64-bit number is written as a subtraction because its
// digits alone do not fit a long long.
std::vector<Json> wrong_values(const std::string& takes) {
  std::vector<Json> all = {Json::object(), Json{{"a", 1}}, Json::array(), Json::array({1, Json::array({2})}),
                           Json(""), Json("nope"), Json(0), Json(-1), Json(1e308), Json(-9223372036854775807LL - 1),
                           Json(18446744073709551615ULL), Json(0.5), Json(true), Json(false), Json(nullptr),
                           Json(std::string(200000, 'x')), Json(std::vector<std::string>(20000, "22001"))};
  std::vector<Json> out;
  for (auto& v : all) {
    // The empty text stays in for "text", as does the empty list for "list" below: the type is
    // right, but there is nothing in it.
    if (takes == "text" && v.is_string() && !v.get_ref<const std::string&>().empty()) continue;
    if (takes == "list" && v.is_array() && !v.empty()) continue;
    // Numbers of all kinds count as a serial here, so 0.5 and -1 are left out for these parameters
    // as well.
    if (takes == "serial" && (v.is_string() || v.is_number())) continue;
    out.push_back(v);
  }
  return out;
}

// A reply of "ok" is as good as an error here, since some odd values are harmless to an action.
TEST(BadParameters, NoneReachesTheGenericFailure) {
  WholeTable t;
  const Json device{{"device", "22001"}};
  // Taken from the simulated instrument, so the setSetup rows carry a file that passes the check
  // and reach "device" and "overwrite".
  const std::string setup = base64_encode(t.w.instrument(0).setup_file());
  // The unit rows of setDavConfig bring a limit of 5 along, so that there is a number for the unit
  // to apply to. The "sourceDevice" row of copySetup aims at 22009, which is neither of the two
  // instruments.
  const Sweep sweeps[] = {
      {"getResults", Json::object(), "devices", "list"},
      {"getResults", Json::object(), "results", "any"},
      {"getResults", Json::object(), "average", "any"},
      {"getResults", Json::object(), "vibrationsDB", "any"},
      {"getResultsHistory", Json::object(), "devices", "list"},
      {"getResultsHistory", Json::object(), "results", "any"},
      {"getResultsHistory", Json::object(), "average", "any"},
      {"getResultsHistory", Json::object(), "period", "any"},
      {"getResultsHistory", Json::object(), "vibrationsDB", "any"},
      {"getSpectrumResults", Json::object(), "devices", "list"},
      {"getSpectrumResults", Json::object(), "vibrationsDB", "any"},
      {"getSpectrumHistory", Json::object(), "devices", "list"},
      {"getSpectrumHistory", Json::object(), "results", "list"},
      {"getSpectrumHistory", Json::object(), "period", "any"},
      {"getStatus", Json::object(), "devices", "list"},
      {"startMeasurement", Json::object(), "devices", "list"},
      {"stopMeasurement", Json::object(), "devices", "list"},
      {"sendRawCommand", Json::object(), "command", "text"},
      {"sendRawCommand", Json{{"command", "#1,W?;"}}, "devices", "list"},
      {"getSetup", Json::object(), "device", "serial"},
      {"setSetup", device, "file", "text"},
      {"setSetup", Json{{"file", setup}}, "device", "serial"},
      {"setSetup", Json{{"file", setup}, {"device", "22001"}}, "overwrite", "any"},
      {"copySetup", Json{{"sourceDevice", "22001"}}, "targetDevices", "list"},
      {"copySetup", Json{{"targetDevices", Json::array({"22009"})}}, "sourceDevice", "serial"},
      {"eraseDisk", Json::object(), "device", "serial"},
      {"deleteFiles", device, "path", "list"},
      {"deleteFiles", device, "paths", "list"},
      {"deleteFiles", Json{{"path", "/NOPE.RZL"}}, "device", "serial"},
      {"getFileList", Json::object(), "devices", "list"},
      {"getFileList", Json::object(), "mode", "text"},
      {"getFileList", Json::object(), "types", "list"},
      {"getFileList", Json::object(), "startDate", "text"},
      {"getFileList", Json::object(), "endDate", "text"},
      {"setMqttConfig", Json::object(), "host", "text"},
      {"setMqttConfig", Json::object(), "port", "serial"},
      {"setMqttConfig", Json::object(), "password", "text"},
      {"setMqttConfig", Json::object(), "caCert", "text"},
      {"setMqttConfig", Json::object(), "certFile", "text"},
      {"setMqttConfig", Json::object(), "keyFile", "text"},
      {"setDavConfig", Json::object(), "storageLimit", "serial"},
      {"setDavConfig", Json{{"storageLimit", 5}}, "storageLimitUnit", "text"},
      {"setDavConfig", Json{{"storageTimeLimit", 5}}, "storageTimeUnit", "text"},
      {"setDavConfig", Json::object(), "path", "text"},
      {"setConfig", Json::object(), "tcpPort", "serial"},
      {"setConfig", Json::object(), "default", "any"},
      {"login", Json::object(), "password", "text"},
      {"setNewPassword", Json::object(), "oldPassword", "text"},
      {"setNewPassword", Json{{"oldPassword", "Initial123"}}, "newPassword", "text"},
  };
  for (const auto& s : sweeps) {
    for (const Json& value : wrong_values(s.takes)) {
      // A fresh copy for each value, so that one wrong value does not linger in the next request.
      Json params = s.base;
      params[s.key] = value;
      // Cut to 60 characters, since the largest values would flood the output of a failed test.
      const std::string shown = value.dump().substr(0, 60);
      SCOPED_TRACE(std::string(s.request) + " " + s.key + "=" + shown);
      Json reply = t.run(s.request, params);
      // Stops the test here, because the checks below mean nothing for a reply without a status.
      ASSERT_TRUE(reply.contains("Status")) << reply.dump().substr(0, 300);
      if (reply["Status"] == "error") {
        // A refusal without a text becomes an empty string and fails the next line.
        const std::string message = reply.value("StatusMessage", "");
        EXPECT_FALSE(message.empty());
        // Searched for inside the message, so the generic text is also found when something is put
        // before or after it.
        EXPECT_EQ(message.find(kGeneric), std::string::npos) << message.substr(0, 300);
      }
    }
  }
  // The instruments still answer.
  EXPECT_EQ(serials_of(t.run("getStatus", nullptr)), (std::vector<std::string>{"22001", "22002"}));
}

}  // namespace
}  // namespace quillon::test
