// "getWifi" and "setWifi" against fake `nmcli` and `sudo` programs found on a
// test PATH: the exact argument lists, the password only on standard input,
// and every failure answered as the client expects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "UserInterface/request_test_support.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "requestActions/SystemActions.h"
#include "requestActions/WifiActions.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::TempDir;

const char* kFakeNmcli = R"(#!/bin/sh
dir=$(dirname "$0")
{ printf 'nmcli'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/calls.log"
case "$*" in
  *"dev wifi rescan"*)
    if [ -f "$dir/rescan_fails" ]; then echo "rescan broke" >&2; exit 4; fi
    exit 0;;
  *"-t -f ACTIVE,SSID dev wifi"*)
    cat "$dir/scan.txt"; exit 0;;
  *"connection show id"*)
    if [ -f "$dir/key_fails" ]; then echo "no such connection" >&2; exit 10; fi
    cat "$dir/psk.txt"; exit 0;;
  *"--ask dev wifi connect"*)
    IFS= read -r pw
    printf '%s' "$pw" > "$dir/stdin.txt"
    if [ -f "$dir/join_fails" ]; then echo "Error: No network with SSID found." >&2; exit 10; fi
    echo "Device wlan0 successfully activated"; exit 0;;
esac
exit 2
)";

const char* kFakeSudo = R"(#!/bin/sh
dir=$(dirname "$0")
{ printf 'sudo'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/calls.log"
[ "$1" = "-n" ] && shift
exec "$@"
)";

struct WifiWorld {
  WifiWorld() {
    for (auto [name, text] : {std::pair{"nmcli", kFakeNmcli}, std::pair{"sudo", kFakeSudo}}) {
      test::write_file(dir / name, text);
      ::chmod((dir / name).c_str(), 0755);
    }
    tools = wifi_tools_from_path("relative/bin:" + dir.path().string() + ":/usr/bin:/bin");
    tools.rescanWait = std::chrono::milliseconds(0);
    tools.timeLimit = std::chrono::seconds(20);
  }
  void flag(const char* name, const std::string& content = "") { test::write_file(dir / name, content); }
  std::string calls() const {
    std::error_code ec;
    return std::filesystem::exists(dir / "calls.log", ec) ? test::read_file(dir / "calls.log") : "";
  }
  Json run(Action& action, const Json& command) {
    Request request(command, "127.0.0.1");
    action.execute(request, {});
    request.process_response();
    return request.get_response();
  }
  std::string nmcli() const { return (dir / "nmcli").string(); }

  TempDir dir;
  test::RequestEnvironment env;
  WifiTools tools;
};

TEST(WifiTools, FoundOnTheSearchPathByAbsoluteFolderOnly) {
  WifiWorld world;
  EXPECT_EQ(world.tools.nmcli, world.dir / "nmcli");
  EXPECT_EQ(world.tools.sudo, world.dir / "sudo");
  WifiTools none = wifi_tools_from_path("relative/only");
  EXPECT_EQ(none.nmcli, "/usr/bin/nmcli");
  EXPECT_EQ(none.sudo, "/usr/bin/sudo");
}

TEST(GetWifi, TakesTheFirstActiveLineAndReadsItsKeyByConnectionId) {
  struct Case {
    const char* name;
    const char* scan;
    const char* ssid;     // expected SSID; nullptr: no key read
    const char* password;
  };
  const Case cases[] = {
      {"activeSecond", "no:Other\nyes:My:Net\n", "My:Net", "s3cret"},
      {"twoActive", "yes:First\nyes:Second\n", "First", "s3cret"},
      {"emptyActive", "yes:\nyes:Second\n", nullptr, ""},
      {"noneActive", "no:A\nno:B\n", nullptr, ""},
      {"nothing", "", nullptr, ""},
  };
  for (const Case& c : cases) {
    WifiWorld world;
    world.flag("scan.txt", c.scan);
    world.flag("psk.txt", "  s3cret\n");
    getWifiAction action(world.tools);
    Json reply = world.run(action, {{"Request", "getWifi"}});
    EXPECT_EQ(reply["Status"], "ok") << c.name;
    EXPECT_EQ(reply["Response"], (Json{{"ssid", c.ssid ? c.ssid : ""}, {"password", c.password}})) << c.name;
    std::string expected = "nmcli [-t] [-f] [ACTIVE,SSID] [dev] [wifi]\n";
    if (c.ssid) {
      const std::string key = " [-s] [-g] [802-11-wireless-security.psk] [connection] [show] [id] [" +
                              std::string(c.ssid) + "]\n";
      expected += "sudo [-n] [" + world.nmcli() + "]" + key + "nmcli" + key;
    }
    EXPECT_EQ(world.calls(), expected) << c.name;
  }
}

TEST(GetWifi, AFailedRunAnswersTheEmptyPairWithStatusOk) {
  WifiWorld world;
  world.flag("scan.txt", "yes:Home\n");
  world.flag("key_fails");
  getWifiAction failingKey(world.tools);
  Json reply = world.run(failingKey, {{"Request", "getWifi"}});
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], (Json{{"ssid", ""}, {"password", ""}}));
  EXPECT_TRUE(world.env.log.has_prefix(LoggerClass::Level::Error, "Get Wifi error"));

  WifiTools missing = world.tools;
  missing.nmcli = world.dir / "no-such-tool";
  getWifiAction noTool(missing);
  reply = world.run(noTool, {{"Request", "getWifi"}});
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"], (Json{{"ssid", ""}, {"password", ""}}));
}

TEST(SetWifi, RescansThenJoinsWithThePasswordOnStandardInputOnly) {
  WifiWorld world;
  const std::string ssid = "-odd \"name\" with blanks";
  const std::string password = "pa ss'word;$(x)";
  setWifiAction action(world.tools);
  Json reply = world.run(action, {{"Request", "setWifi"}, {"Params", {{"ssid", ssid}, {"password", password}}}});
  EXPECT_EQ(reply["Status"], "ok") << reply.dump();
  EXPECT_FALSE(reply.contains("Response"));
  EXPECT_EQ(world.calls(), "nmcli [dev] [wifi] [rescan]\nnmcli [--ask] [dev] [wifi] [connect] [" + ssid + "]\n");
  EXPECT_EQ(test::read_file(world.dir / "stdin.txt"), password);
  // Neither the echo nor any log line carries it.
  EXPECT_FALSE(reply["Echo"]["Params"].contains("password")) << reply.dump();
  EXPECT_EQ(reply["Echo"]["Params"]["ssid"], ssid);
  EXPECT_EQ(world.env.log.all().find(password), std::string::npos);
  EXPECT_TRUE(world.env.log.has_prefix(LoggerClass::Level::Info, "WiFi connection successful"));
}

TEST(SetWifi, RefusalsAndFailuresReachTheClient) {
  struct Case {
    const char* name;
    Json params;  // null: no "Params"
    const char* flag;
    std::string message;
    std::string calls;
  };
  const std::string rescan = "nmcli [dev] [wifi] [rescan]\n";
  const std::string join = "nmcli [--ask] [dev] [wifi] [connect] [Home]\n";
  const Case cases[] = {
      {"noParams", nullptr, nullptr, "The \"ssid\" parameter is missing", ""},
      {"ssidOnly", {{"ssid", "Home"}}, nullptr, "The \"password\" parameter is missing", ""},
      {"emptyPassword", {{"ssid", "Home"}, {"password", ""}}, nullptr, "The \"password\" parameter is missing", ""},
      {"falseSsid", {{"ssid", 0}, {"password", "x"}}, nullptr, "The \"ssid\" parameter is missing", ""},
      {"tooLong", {{"ssid", std::string(33, 's')}, {"password", "x"}}, nullptr,
       "The \"ssid\" or \"password\" parameter is too long", ""},
      {"joinFails", {{"ssid", "Home"}, {"password", "x"}}, "join_fails",
       "Failed to connect to WiFi network: Error: No network with SSID found.\n", rescan + join},
      {"rescanFails", {{"ssid", "Home"}, {"password", "x"}}, "rescan_fails",
       "Failed to connect to WiFi network: rescan broke\n", rescan},
      {"numberPassword", {{"ssid", "Home"}, {"password", 12345678}}, nullptr,
       "The \"password\" parameter must be a text", ""},
      {"listSsid", {{"ssid", Json::array({"Home"})}, {"password", "x"}}, nullptr,
       "The \"ssid\" parameter must be a text", ""},
  };
  for (const Case& c : cases) {
    WifiWorld world;
    if (c.flag) world.flag(c.flag);
    setWifiAction action(world.tools);
    Json command = {{"Request", "setWifi"}};
    if (!c.params.is_null()) command["Params"] = c.params;
    Json reply = world.run(action, command);
    EXPECT_EQ(reply["Status"], "error") << c.name;
    EXPECT_EQ(reply["StatusMessage"], c.message) << c.name;
    EXPECT_EQ(world.calls(), c.calls) << c.name;
  }
  WifiWorld world;
  WifiTools missing = world.tools;
  missing.nmcli = "/nonexistent/nmcli";
  setWifiAction noTool(missing);
  Json reply = world.run(noTool, {{"Request", "setWifi"}, {"Params", {{"ssid", "Home"}, {"password", "x"}}}});
  EXPECT_EQ(reply["StatusMessage"], "Error configuring WiFi: could not start /nonexistent/nmcli");
  EXPECT_TRUE(world.env.log.has_prefix(LoggerClass::Level::Error, "Set Wifi error"));
}

TEST(WifiActions, StandBehindTheFixedActionsOnlyWhileTokensAreNotAlwaysRequired) {
  TempDir dir;
  test::RequestEnvironment env;
  Config cfg(ConfigPaths{dir.path(), dir / "ws.json", dir / "mqtt.json"}, make_default_config(dir.path()), env.log);
  EventManager em;
  for (bool alwaysToken : {true, false}) {
    std::vector<ActionPtr> table;
    SystemActionServices services{em, cfg};
    services.alwaysToken = alwaysToken;
    add_system_actions(table, services);
    std::vector<std::string> names;
    for (auto& action : table) names.push_back(action->name);
    std::vector<std::string> expected = {"getConfig", "setConfig", "setDavConfig"};
    if (!alwaysToken) expected.insert(expected.end(), {"setWifi", "getWifi"});
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
}  // namespace quillon
