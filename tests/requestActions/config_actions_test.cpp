// "getConfig" and "setConfig" through the dispatcher, on a real configuration
// file in a temporary folder: the merge, the saved file, the events of the
// governed settings in their order, and refused requests that save nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/request_test_support.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "requestActions/SystemActions.h"
#include "support/HeldPort.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::TempDir;

// Gives each test its own configuration file, a Config that starts from it, a listener on all
// events and a dispatcher with the system actions. A test sends commands with run() and then
// compares the reply, the events() fired and the text of file(), which together show whether a
// change was taken, announced and saved. The port check and the size of the store are answered
// from members, so a test decides them without real sockets or files. HeldCheck hooks into that
// port check to stop a setConfig halfway, which gives the overlapping tests a fixed order.
struct ConfigWorld {
  explicit ConfigWorld(const Json& app = Json::object()) {
    Json start = make_default_config(dir.path());
    // Replaces a setting whole and does not merge. A test that passes "mqtt" must therefore give
    // the full section, as kMqttOn and kMqttOff do.
    for (auto it = app.begin(); it != app.end(); ++it) start["app"][it.key()] = it.value();
    // The given settings reach Config only through this file, so it has to be written before
    // Config is created.
    test::write_file(dir / "config.json", to_file_text(start));
    // The defaults handed over are fresh ones, not the changed start. A "default" request can thus
    // be seen to undo the settings a test began with.
    cfg = std::make_unique<Config>(ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                   make_default_config(dir.path()), env.log);
    // Looks the setting up in cfg at each call, so a value changed by a request counts for the
    // lookups that follow it.
    set_request_setting_reader([this](const std::string& key, const Json& fallback) { return cfg->get(key, fallback); });
    // Listens to all names and not just the expected ones, so that an event too many also fails a
    // test.
    for (EventName event : all_event_names()) {
      em.register_listener(event, [this, event](const EventArgs&) {
        // Events arrive on the thread that runs the request, and some tests run requests on
        // several threads.
        std::lock_guard lock(mutex);
        fired.push_back(event);
      });
    }
    dispatcher = std::make_unique<InterpretInterface>(
        [this] {
          std::vector<ActionPtr> table;
          // Built anew each time the table is built, so a changed real_port_probe takes effect
          // with the next initActionArray().
          SystemActionServices services{em, *cfg};
          services.dav.dataFolder = dir.path();
          // Reads the number when asked, so a test may set stored after the world is built.
          services.dav.currentSize = [this] { return stored.load(); };
          // Ports stand free unless a test refuses them; a test of the
          // real bind clears this.
          if (!real_port_probe) {
            // Answers nothing for a free port and the reason for a refused one. With {7000,
            // "already in use"} in the map, the request ends in "Port 7000 cannot be opened:
            // already in use".
            services.ports = [this](const std::string&, int port) -> std::optional<std::string> {
              // Called before the answer is looked up and with no lock of this world held, so the
              // hook may block while other requests go on.
              if (on_probe) on_probe(port);
              auto it = refused_ports.find(port);
              if (it == refused_ports.end()) return std::nullopt;
              return it->second;
            };
          }
          add_system_actions(table, services);
          return table;
        },
        &tokens);
  }

  // The default address is the local machine, which may change settings without a token. The reply
  // is read without a container limit because a getConfig reply can hold a "ui" of 20000 entries.
  Json run(const Json& command, const std::string& ip = "127.0.0.1") {
    Request request(command, ip);
    dispatcher->interpret_Request(request);
    return parse_json_text(request.get_response_to_send(), kJsonWalkDepthLimit, kNoJsonContainerLimit);
  }
  // Hands out a copy made under the lock, so the caller can compare it while other threads still
  // add to the list.
  std::vector<EventName> events() {
    std::lock_guard lock(mutex);
    return fired;
  }
  // Reads the disk and not the Config, so it shows what was really saved.
  std::string file() const { return test::read_file(dir / "config.json"); }

  // Stands first so that it exists before the members that work in it and goes away after them.
  TempDir dir;
  test::RequestEnvironment env;
  std::unique_ptr<Config> cfg;
  EventManager em;
  TokenManager tokens;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::mutex mutex;
  std::vector<EventName> fired;
  // Read by the check without a lock, so fill it before a request runs.
  std::map<int, std::string> refused_ports;
  bool real_port_probe = false;
  std::function<void(int port)> on_probe;  // runs while a setConfig is checked
  std::atomic<std::uint64_t> stored{0};  // what the store holds
};

// Adds no token and no "Reload"; a test that needs a field beside "Params" puts it into the
// result.
Json set_config(const Json& params) { return Json{{"Request", "setConfig"}, {"Params", params}}; }

struct RuleCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // Put in place through the ConfigWorld constructor, so a section given here replaces the default
  // one whole.
  Json held;     // "app" settings before the request
  Json params;   // the request's "Params"
  // The complete list in its order; an empty one means that the change must not fire anything.
  std::vector<EventName> expected;
};

class ChangeRules : public testing::TestWithParam<RuleCase> {};

// A world per row, so the events of one row cannot leak into the next.
TEST_P(ChangeRules, FireTheEventsOfTheChangedSettingsInOrder) {
  const RuleCase& c = GetParam();
  ConfigWorld world(c.held);
  Json reply = world.run(set_config(c.params));
  EXPECT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_EQ(world.events(), c.expected);
}

using E = EventName;
// Carries all fields of the section, and differs from kMqttOff only in "enabled", so a row that
// starts from either one tests just the switch or just the host.
const Json kMqttOn = {{"enabled", true}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}};
const Json kMqttOff = {{"enabled", false}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}};

// Values are compared by meaning: "wsEnabled" 1 equals true and fires nothing, 0 switches off. A
// port matters only while its server is on, so turning the web socket off and moving its port
// gives STOP_WS alone. A port change of the running instrument server fires its start event, there
// being no restart event in these rows. In "manyInOrder" the login rule is written first but its
// event comes last, so the order is that of the rules and not of the request.
INSTANTIATE_TEST_SUITE_P(
    SetConfig, ChangeRules,
    testing::Values(
        RuleCase{"nothing", Json::object(), Json::object(), {}},
        RuleCase{"sameValues", Json::object(), {{"app", {{"tcpPort", 8000}, {"wsEnabled", 1}}}}, {}},
        RuleCase{"tcpPort", Json::object(), {{"app", {{"tcpPort", 9000}}}}, {E::RESTART_TCP}},
        RuleCase{"wsOffAndPort", Json::object(), {{"app", {{"wsEnabled", false}, {"wsPort", 9001}}}}, {E::STOP_WS}},
        RuleCase{"wsOffByZero", Json::object(), {{"app", {{"wsEnabled", 0}}}}, {E::STOP_WS}},
        RuleCase{"wsPortWhileOn", Json::object(), {{"app", {{"wsPort", 9001}}}}, {E::RESTART_WS}},
        RuleCase{"wsPortWhileOff", {{"wsEnabled", false}}, {{"app", {{"wsPort", 9001}}}}, {}},
        RuleCase{"wsOn", {{"wsEnabled", false}}, {{"app", {{"wsEnabled", true}}}}, {E::RESTART_WS}},
        RuleCase{"webFrontOff", Json::object(), {{"app", {{"activeUI", false}}}}, {E::WEB_UI_STOP}},
        RuleCase{"webFrontOn", {{"activeUI", false}}, {{"app", {{"activeUI", true}}}}, {E::WEB_UI_START}},
        RuleCase{"relayOff", Json::object(), {{"app", {{"nerida", false}}}}, {E::NERIDA_STOP}},
        RuleCase{"relayOn", {{"nerida", false}}, {{"app", {{"nerida", 1}}}}, {E::NERIDA_START}},
        RuleCase{"instrumentServerOff", Json::object(), {{"app", {{"deviceTcpServer", false}}}},
                 {E::TCP_CONNECTIONS_STOP}},
        RuleCase{"instrumentServerOn", {{"deviceTcpServer", false}}, {{"app", {{"deviceTcpServer", true}}}},
                 {E::TCP_CONNECTIONS_START}},
        RuleCase{"instrumentPortWhileOn", Json::object(), {{"app", {{"deviceTcpPort", 9888}}}},
                 {E::TCP_CONNECTIONS_START}},
        RuleCase{"instrumentPortWhileOff", {{"deviceTcpServer", false}}, {{"app", {{"deviceTcpPort", 9888}}}}, {}},
        RuleCase{"mqttHostWhileOn", {{"mqtt", kMqttOn}}, {{"app", {{"mqtt", {{"host", "192.0.2.10"}}}}}},
                 {E::MQTT_RESTART}},
        RuleCase{"mqttHostWhileOff", {{"mqtt", kMqttOff}}, {{"app", {{"mqtt", {{"host", "192.0.2.10"}}}}}}, {}},
        RuleCase{"mqttOff", {{"mqtt", kMqttOn}}, {{"app", {{"mqtt", {{"enabled", false}}}}}}, {E::MQTT_STOP}},
        RuleCase{"mqttOn", {{"mqtt", kMqttOff}}, {{"app", {{"mqtt", {{"enabled", true}}}}}}, {E::MQTT_RESTART}},
        RuleCase{"loginRule", Json::object(), {{"app", {{"disabledExternalLogin", true}}}},
                 {E::EXTERNAL_TOKEN_REQ_CHANGE}},
        RuleCase{"settingOutsideApp", Json::object(), {{"tcpPort", 9000}}, {}},
        RuleCase{"defaults", {{"tcpPort", 9100}, {"activeUI", false}}, {{"default", true}, {"app", {{"tcpPort", 9000}}}},
                 {E::RESTART_TCP, E::WEB_UI_START}},
        RuleCase{"manyInOrder", {{"mqtt", kMqttOn}},
                 {{"app", {{"disabledExternalLogin", true}, {"mqtt", {{"enabled", false}}}, {"activeUI", false},
                           {"tcpPort", 9000}}}},
                 {E::RESTART_TCP, E::WEB_UI_STOP, E::MQTT_STOP, E::EXTERNAL_TOKEN_REQ_CHANGE}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(SetConfig, MergesNestedSettingsReplacesUiWholeAndSavesTheFile) {
  ConfigWorld world;
  // Sends one nested "mqtt" field and a new "ui" in a single request, as the two sections follow
  // different rules.
  Json reply = world.run(set_config({{"app", {{"mqtt", {{"host", "192.0.2.10"}}}}}, {"ui", {{"darkMode", true}}}}));
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  Json saved = Json::parse(world.file());
  EXPECT_EQ(saved["app"]["mqtt"]["host"], "192.0.2.10");
  EXPECT_EQ(saved["app"]["mqtt"]["port"], 1883);  // untouched neighbours stay
  // The whole section is compared, so a default "ui" entry that survived would be noticed.
  EXPECT_EQ(saved["ui"], (Json{{"darkMode", true}}));

  // "ui": null leaves the section; a "default" that is not truthy is merged.
  reply = world.run(set_config({{"ui", nullptr}, {"default", false}}));
  ASSERT_EQ(reply["Status"], "ok");
  Json got = world.run(Json{{"Request", "getConfig"}})["Response"];
  // A null did not erase the section saved by the first request.
  EXPECT_EQ(got["ui"], (Json{{"darkMode", true}}));
  // A false "default" resets nothing and is kept as an ordinary top-level entry.
  EXPECT_EQ(got["default"], false);
}

// Follows one port through 9100, the default 8000, then 9200 and back to 8000. If the reset handed
// out the defaults themselves, the change to 9200 would be written into them and the second reset
// would bring back 9200.
TEST(SetConfig, DefaultsAreCopiedNeverShared) {
  ConfigWorld world(Json{{"tcpPort", 9100}});
  ASSERT_EQ(world.run(set_config({{"default", true}}))["Status"], "ok");
  ASSERT_EQ(world.run(set_config({{"app", {{"tcpPort", 9200}}}}))["Status"], "ok");
  // Looks at the defaults while the live value is 9200, the moment at which sharing would show.
  EXPECT_EQ(world.cfg->defaults()["app"]["tcpPort"], 8000);
  ASSERT_EQ(world.run(set_config({{"default", true}}))["Status"], "ok");
  EXPECT_EQ(world.cfg->get("tcpPort"), 8000);
}

TEST(SetConfig, ReloadIsTheTopLevelFlagAndTheEchoShowsItAsSent) {
  struct Case {
    Json reload;
    bool fires;
  };
  // The flag goes by truth and not by type: the text "yes" fires the event, while 0, false and
  // null do not.
  for (const Case& c : {Case{true, true}, Case{"yes", true}, Case{0, false}, Case{false, false}, Case{nullptr, false}}) {
    ConfigWorld world;
    Json command = set_config(Json::object());
    // Set beside "Request" and "Params", where it belongs to the command and not to the
    // configuration.
    command["Reload"] = c.reload;
    Json reply = world.run(command);
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Echo"]["Reload"], c.reload);
    EXPECT_EQ(world.events(), c.fires ? std::vector<EventName>{EventName::SET_CONFIG} : std::vector<EventName>{})
        << c.reload.dump();
  }
  // The same name inside "Params" is just another setting: it is stored, and no event is fired.
  ConfigWorld world;
  world.run(set_config({{"Reload", true}}));
  EXPECT_TRUE(world.events().empty());
  EXPECT_EQ(world.cfg->config_data()["Reload"], true);
}

// The setting is in force before the reply is put together, so the request that turns the echo off
// is already answered without one.
TEST(SetConfig, EchoTurnedOffLeavesItOutOfThatVeryReply) {
  ConfigWorld world;
  Json reply = world.run(set_config({{"app", {{"echo", false}}}}));
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_FALSE(reply.contains("Echo")) << reply.dump();
}

TEST(SetConfig, BadSettingsAreRefusedAndTheFileStaysByteForByte) {
  // Each row breaks one rule: a wrong type, a port outside 1 to 65535 or with a fraction, a
  // relative path or one with "..". Near neighbours are accepted elsewhere: "wsEnabled" takes 0
  // and 1 but not "yes", and null is fine for "ui" but not for "activeUI".
  const Json bad[] = {
      {{"app", "not a map"}},
      {{"app", {{"tcpPort", "9000"}}}},
      {{"app", {{"tcpPort", 70000}}}},
      {{"app", {{"wsPort", 0}}}},
      {{"app", {{"deviceTcpPort", 8888.5}}}},
      {{"app", {{"wsEnabled", "yes"}}}},
      {{"app", {{"activeUI", nullptr}}}},
      {{"app", {{"mqtt", "off"}}}},
      {{"app", {{"mqtt", {{"port", -1}}}}}},
      {{"app", {{"autoDownload", {{"path", "relative/dav"}}}}}},
      {{"app", {{"autoDownload", {{"path", "/tmp/../etc"}}}}}},
      {{"app", {{"autoDownload", {{"filters", {{"fileTypes", "wav"}}}}}}}},
      {{"ui", "dark"}},
  };
  for (const Json& params : bad) {
    ConfigWorld world;
    // An accepted empty change comes first, so the text compared below is the one setConfig itself
    // leaves and not the one the test wrote.
    ASSERT_EQ(world.run(set_config(Json::object()))["Status"], "ok");
    const std::string before = world.file();
    Json reply = world.run(set_config(params));
    EXPECT_EQ(reply["Status"], "error") << params.dump();
    // Only the common part is looked for, since the rest of the message depends on the setting.
    EXPECT_NE(reply.value("StatusMessage", "").find("Invalid setting"), std::string::npos) << reply.dump();
    EXPECT_EQ(world.file(), before) << params.dump();
    // Covers both requests: neither the empty change nor the refused one may fire anything.
    EXPECT_TRUE(world.events().empty());
  }
}

TEST(SetConfig, PortsTheServersCannotOpenAreRefusedAndNothingIsSaved) {
  struct Case {
    const char* name;
    Json params;
    std::string message;
  };
  // Port 8000 is free as far as the check goes; it is refused because "tcpPort" already has it.
  // The last row names no port at all, yet the reset to the defaults leads to 8888, which is
  // taken, so a reset is checked like any other change.
  const Case cases[] = {
      {"privileged api port", {{"app", {{"tcpPort", 1}}}}, "Port 1 cannot be opened: permission denied"},
      {"websocket port in use", {{"app", {{"wsPort", 7000}}}}, "Port 7000 cannot be opened: already in use"},
      {"instrument server switched on on a taken port",
       {{"app", {{"deviceTcpServer", true}, {"deviceTcpPort", 7000}}}},
       "Port 7000 cannot be opened: already in use"},
      {"two servers on one port", {{"app", {{"deviceTcpServer", true}, {"deviceTcpPort", 8000}}}},
       "Port 8000 cannot be opened: it is also set for tcpPort"},
      {"defaults whose port is taken", {{"default", true}}, "Port 8888 cannot be opened: already in use"},
  };
  for (const auto& c : cases) {
    // The instrument server starts switched off on 9888, so that switching it on and resetting it
    // are real changes.
    ConfigWorld world({{"deviceTcpServer", false}, {"deviceTcpPort", 9888}});
    world.refused_ports = {{1, "permission denied"}, {7000, "already in use"}, {8888, "already in use"}};
    // Must succeed although 8888 is refused: a request that changes no port does not fail because
    // of one.
    ASSERT_EQ(world.run(set_config(Json::object()))["Status"], "ok");
    const std::string before = world.file();
    Json reply = world.run(set_config(c.params));
    EXPECT_EQ(reply["Status"], "error") << c.name;
    EXPECT_EQ(reply.value("StatusMessage", ""), c.message) << c.name;
    EXPECT_EQ(world.file(), before) << c.name;
    EXPECT_TRUE(world.events().empty()) << c.name;
  }
}

TEST(SetConfig, APortAnotherSocketHoldsIsRefusedByTheRealBind) {
  auto held = std::make_unique<test::HeldPort>();
  // Copied now, because the holder is gone when the port is used for the last time.
  const int port = held->port();

  ConfigWorld world;
  world.real_port_probe = true;
  world.dispatcher->initActionArray();
  ASSERT_EQ(world.run(set_config(Json::object()))["Status"], "ok");
  const std::string before = world.file();
  // The instrument server is on by default, so a new port for it is checked even though the
  // request does not mention the switch.
  Json reply = world.run(set_config({{"app", {{"deviceTcpPort", port}}}}));
  EXPECT_EQ(reply.value("StatusMessage", ""), "Port " + std::to_string(port) + " cannot be opened: already in use");
  EXPECT_EQ(world.file(), before);
  // Frees the port, which shows that the refusal came from the other socket and not from the
  // number.
  held.reset();
  // Let go, the same port is saved.
  EXPECT_EQ(world.run(set_config({{"app", {{"deviceTcpPort", port}}}}))["Status"], "ok");
  EXPECT_EQ(Json::parse(world.file())["app"]["deviceTcpPort"], port);
}

TEST(SetConfig, AConfigurationPastItsBoundIsRefusedAndNothingIsSaved) {
  // Exactly at the limit of 65536 characters; the rows add one more to go just past it.
  const std::string longest(64 * 1024, 'x');
  Json deep = "leaf";
  // Wraps the text in 17 objects, which is past the 16 levels allowed.
  for (int i = 0; i < 17; ++i) deep = Json{{"n", deep}};
  struct Case {
    Json params;
    std::string message;
  };
  // The message names the section for "ui" and "app", but speaks of the configuration as a whole
  // for a top-level text like "k1".
  const Case cases[] = {
      {{{"ui", {{"note", longest + "x"}}}}, "A text in \"ui\" is longer than 64 KiB"},
      {{{"app", {{"deep", deep}}}}, "Settings in \"app\" are nested deeper than 16 levels"},
      {{{"k1", longest + "x"}}, "A text in the configuration is longer than 64 KiB"},
  };
  for (const auto& c : cases) {
    ConfigWorld world;
    ASSERT_EQ(world.run(set_config(Json::object()))["Status"], "ok");
    const std::string before = world.file();
    Json reply = world.run(set_config(c.params));
    EXPECT_EQ(reply.value("StatusMessage", ""), c.message);
    EXPECT_EQ(world.file(), before);
  }
  // Many texts each within bounds: saved until the whole would pass 1 MiB.
  ConfigWorld world;
  // Below the limit for one text, so only the total can refuse it. At most 17 of these fit into
  // 1024 KiB: 17 times 60 is 1020, which leaves 4 KiB for all other settings.
  const std::string text(60 * 1024, 'y');
  int saved = 0;
  std::string last_good;
  // One world for the whole loop, so the texts add up under new names. The 40 rounds only make
  // sure that the loop ends if the limit never bites.
  for (int i = 0; i < 40; ++i) {
    Json reply = world.run(set_config({{"k" + std::to_string(i), text}}));
    if (reply["Status"] != "ok") {
      EXPECT_NE(reply.value("StatusMessage", "").find("more than 1024 KiB"), std::string::npos) << reply.dump();
      break;
    }
    ++saved;
    // Taken after each accepted request, so it is the state the refused one must leave behind.
    last_good = world.file();
  }
  // The lower bound leaves room for the size of the other settings; the upper one is the 17 texts
  // that can fit at most.
  EXPECT_GE(saved, 15);
  EXPECT_LT(saved, 18);
  EXPECT_EQ(world.file(), last_good);
  EXPECT_LE(last_good.size(), 1024u * 1024u);
}

// A size limit below what the store holds would empty it at once: both
// doors refuse it with the same text, and leave the file as it was.
TEST(SetConfig, AStorageLimitBelowTheStoredBytesIsRefusedAsBySetDavConfig) {
  // Names both the limit as it was sent and the stored bytes, so it is tied to the 10 KB below and
  // to the 72192 set in the loop.
  const std::string refusal =
      "The selected size limit 10 KB is smaller than the size of the downloaded files 72192 bytes. Please remove "
      "files first to change the limit.";
  const Json tooSmall = {{"value", 10}, {"unit", "KB"}, {"enabled", true}};
  struct Case {
    const char* name;
    Json command;
    std::string message;  // empty: accepted
  };
  // The same limit comes in by two requests of different shape, nested for setConfig and flat for
  // setDavConfig. The other two rows must pass: 1 MB is more than the 72192 bytes stored, and a
  // new "tcpPort" does not touch the limit.
  const std::vector<Case> cases = {
      {"setConfig",
       set_config({{"app", {{"autoDownload", {{"storageClearing", {{"storage", tooSmall}}}}}}}}),
       refusal},
      {"setDavConfig",
       Json{{"Request", "setDavConfig"},
            {"Params", {{"storageLimit", 10}, {"storageLimitUnit", "KB"}, {"enableStorageClearing", true}}}},
       refusal},
      {"setConfig, a limit that fits",
       set_config({{"app", {{"autoDownload", {{"storageClearing", {{"storage", {{"value", 1}, {"unit", "MB"}}}}}}}}}}),
       ""},
      {"setConfig, the limit untouched", set_config({{"app", {{"tcpPort", 8123}}}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigWorld world;
    // The action asks for the size during the request, so setting it after the world is built is
    // early enough.
    world.stored = 72192;
    const std::string before = world.file();
    Json reply = world.run(c.command);
    if (c.message.empty()) {
      EXPECT_EQ(reply["Status"], "ok") << reply.dump();
    } else {
      EXPECT_EQ(reply.value("StatusMessage", ""), c.message) << reply.dump();
      EXPECT_EQ(world.file(), before);
    }
  }
}

// Missing "Params" is not the same as an empty object, which is accepted as a change of nothing.
TEST(SetConfig, MissingParamsIsRefusedAndChangesNothing) {
  ConfigWorld world;
  const std::string before = world.file();
  const std::pair<Json, const char*> cases[] = {
      {Json{{"Request", "setConfig"}}, "missing config param"},
      {Json{{"Request", "setConfig"}, {"Params", 5}}, "The \"Params\" must be an object, missing config param"}};
  for (const auto& [command, message] : cases) {
    Json reply = world.run(command);
    EXPECT_EQ(reply["Status"], "error");
    EXPECT_EQ(reply["StatusMessage"], message);
  }
  EXPECT_EQ(world.file(), before);
}

TEST(SetConfig, AccessFollowsTheCallerAndGetConfigIsOpenToAll) {
  ConfigWorld world;
  // Without a token both a public address and one from a private network are turned away; being on
  // the local network is not enough to change settings.
  EXPECT_EQ(world.run(set_config(Json::object()), "203.0.113.9")["StatusMessage"], "Invalid or missing token");
  EXPECT_EQ(world.run(set_config(Json::object()), "192.168.5.20")["StatusMessage"], "Invalid or missing token");
  // Reading needs no token even from the outside address that was just refused.
  Json got = world.run(Json{{"Request", "getConfig"}}, "203.0.113.9");
  EXPECT_EQ(got["Status"], "ok");
  EXPECT_EQ(got["Response"]["app"]["tcpPort"], 8000);
}

// Each thread adds a setting of its own. If two requests started from the same old state and both
// wrote it back, one of the eight would be missing from the file.
TEST(SetConfig, OverlappingWritesKeepEveryChange) {
  ConfigWorld world;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The number is captured by value, because the loop counter moves on while the thread runs.
    writers.emplace_back([&world, i] {
      world.run(set_config({{"app", {{"extra" + std::to_string(i), i}}}}));
    });
  }
  // All requests must be over before the file is read, or it might show only some of them.
  for (auto& t : writers) t.join();
  Json saved = Json::parse(world.file());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(saved["app"]["extra" + std::to_string(i)], i) << i;
}

// A check that is held up: the probe of the first setConfig waits until the
// test lets it go (or a generous bound passes).
struct HeldCheck {
  // The hook keeps a pointer to this object, so it has to live as long as the world can still
  // check a port.
  void hold(ConfigWorld& world) {
    world.on_probe = [this](int) {
      std::unique_lock lock(mutex);
      // Counts each check and lets all but the first through. A setConfig that has to be checked a
      // second time therefore does not get stuck again.
      if (held++ > 0) return;  // only the first check waits
      changed.notify_all();
      // Waiting gives the mutex back, so the test can get in to look at held and to release. The
      // 30 seconds turn a forgotten release into a slow test and not an endless one.
      changed.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
    };
  }
  // True once a check has begun, even if that was before this call; false if none begins within 30
  // seconds.
  bool wait_until_checking() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return held > 0; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    // Both sides wait on the same condition variable, so all waiters are woken and each looks at
    // its own condition.
    changed.notify_all();
  }
  // Guards held and released, which the test's thread and the request's thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  bool released = false;
};

TEST(SetConfig, AGetConfigIsAnsweredWhileALargeSetConfigIsChecked) {
  ConfigWorld world;
  HeldCheck check;
  check.hold(world);
  // Builds {"k0": 0, "k1": 1, ...} as text, with a comma before each entry but the first.
  std::string uiText = "{";
  for (int i = 0; i < 20000; ++i) uiText += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  const Json ui = parse_json_text(uiText + "}");
  Json setReply;
  // The thread writes setReply by reference, so it must not be read before the join. The new
  // "tcpPort" is what makes the request check a port and stop there.
  std::thread writer([&] { setReply = world.run(set_config({{"app", {{"tcpPort", 8123}}}, {"ui", ui}})); });
  ASSERT_TRUE(check.wait_until_checking());
  const auto started = std::chrono::steady_clock::now();
  // Runs while the writer stands in its check. If reading had to wait for that check, it would
  // take the full 30 seconds, as release() comes only afterwards; the 10 second bound below tells
  // the two apart.
  Json got = world.run({{"Request", "getConfig"}});
  const auto waited = std::chrono::steady_clock::now() - started;
  // Must come before the join, which would otherwise last until the held check gives up.
  check.release();
  writer.join();
  EXPECT_EQ(got["Status"], "ok");
  EXPECT_NE(got["Response"]["app"]["tcpPort"], 8123);  // the old configuration, whole
  EXPECT_LT(waited, std::chrono::seconds(10));          // not held until the check ends
  EXPECT_EQ(setReply["Status"], "ok") << setReply.dump();
  Json after = world.run({{"Request", "getConfig"}});
  EXPECT_EQ(after["Response"]["app"]["tcpPort"], 8123);
  // The large section arrived complete once the check was let go.
  EXPECT_EQ(after["Response"]["ui"].size(), 20000u);
  EXPECT_EQ(Json::parse(world.file())["app"]["tcpPort"], 8123);
}

TEST(SetConfig, AChangeOvertakenByAnotherWriterWhileItIsCheckedIsCheckedAgainAndBothAreKept) {
  ConfigWorld world;
  HeldCheck check;
  check.hold(world);
  Json slowReply;
  std::thread slow([&] { slowReply = world.run(set_config({{"app", {{"tcpPort", 8123}}}})); });
  ASSERT_TRUE(check.wait_until_checking());
  // Another writer of the configuration (as the tray's or setDavConfig's) comes first.
  world.cfg->edit([](Json& data) { data["app"]["extraSetting"] = 7; });
  // The other change is in the configuration and on disk before the held request goes on, so what
  // that request checked is now out of date.
  world.cfg->save_config();
  check.release();
  slow.join();
  EXPECT_EQ(slowReply["Status"], "ok") << slowReply.dump();
  const Json saved = Json::parse(world.file());
  EXPECT_EQ(saved["app"]["tcpPort"], 8123);
  // Would be missing if the slow request had saved the state it began with. Its repeated check
  // passes the hook at once, since only the first one waits.
  EXPECT_EQ(saved["app"]["extraSetting"], 7);
}

}  // namespace
}  // namespace quillon
