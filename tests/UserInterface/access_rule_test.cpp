#include <gtest/gtest.h>

#include <thread>

#include "UserInterface/Action.h"
#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/request_test_support.h"

namespace quillon {
namespace {

using L = EtokenRequireLevel;
using test::RequestEnvironment;

// The caller class comes straight from the address in these cases.
class AccessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    set_caller_classifier([](const std::optional<std::string>& ip, bool disabled) -> std::string {
      std::string text = ip.value_or("");
      if (text == "local" || text == "hotspot") return text;
      return disabled ? "hotspot" : "remote";
    });
  }
  void TearDown() override { set_caller_classifier({}); }
  RequestEnvironment env_;
};

struct Row {
  bool wsOnly;
  bool isWebsocket;
  bool token;
  const char* caller;
  L level;
  bool allowed;
  const char* message;
};

TEST_F(AccessTable, DecisionTable) {
  const char* ws = kWebsocketOnlyMessage;
  const char* tok = kInvalidTokenMessage;
  std::vector<Row> rows;
  for (L level : {L::requireOnWifi, L::requireOnAccessPoint, L::NeverRequire}) {
    for (const char* caller : {"local", "hotspot", "remote"}) {
      for (bool token : {false, true}) {
        rows.push_back({true, false, token, caller, level, false, ws});
        rows.push_back({true, true, token, caller, level, true, ""});
        rows.push_back({false, true, token, caller, level, true, ""});
        rows.push_back({false, false, true, caller, level, true, ""});
      }
    }
  }
  rows.insert(rows.end(), {
                              {false, false, false, "local", L::requireOnWifi, true, ""},
                              {false, false, false, "local", L::requireOnAccessPoint, true, ""},
                              {false, false, false, "local", L::NeverRequire, true, ""},
                              {false, false, false, "hotspot", L::requireOnWifi, true, ""},
                              {false, false, false, "hotspot", L::requireOnAccessPoint, false, tok},
                              {false, false, false, "hotspot", L::NeverRequire, true, ""},
                              {false, false, false, "remote", L::requireOnWifi, false, tok},
                              {false, false, false, "remote", L::requireOnAccessPoint, false, tok},
                              {false, false, false, "remote", L::NeverRequire, true, ""},
                          });
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("wsOnly=") + (row.wsOnly ? "1" : "0") + " ws=" + (row.isWebsocket ? "1" : "0") +
                 " token=" + (row.token ? "1" : "0") + " caller=" + row.caller + " level=" + to_text(row.level));
    FunctionRequirements rule(row.level, row.wsOnly);
    EXPECT_EQ(rule.canExec(std::string(row.caller), row.token, row.isWebsocket), row.allowed);
    EXPECT_EQ(rule.lastExecBlockMessage(), row.message);
    AccessVerdict verdict = rule.check(std::string(row.caller), row.token, row.isWebsocket);
    EXPECT_EQ(verdict.allowed, row.allowed);
    EXPECT_EQ(verdict.reason, row.message);
  }
}

TEST_F(AccessTable, SwitchTurnsRemoteIntoHotspotAndIsReadAtEachCheck) {
  FunctionRequirements wifi(L::requireOnWifi);
  FunctionRequirements ap(L::requireOnAccessPoint);
  EXPECT_FALSE(wifi.canExec(std::string("10.0.0.9"), false));
  env_.set("disabledExternalLogin", true);
  EXPECT_TRUE(wifi.canExec(std::string("10.0.0.9"), false));
  EXPECT_FALSE(ap.canExec(std::string("10.0.0.9"), false));
  env_.set("disabledExternalLogin", false);
  EXPECT_FALSE(wifi.canExec(std::string("10.0.0.9"), false));
  // A value handed in wins over the setting.
  env_.set("disabledExternalLogin", true);
  EXPECT_FALSE(wifi.canExec(std::string("10.0.0.9"), false, false, false));
}

TEST_F(AccessTable, UnreadableSettingCountsAsOff) {
  set_request_setting_reader([](const std::string&, const Json&) -> Json { throw std::runtime_error("broken"); });
  FunctionRequirements wifi(L::requireOnWifi);
  EXPECT_FALSE(wifi.canExec(std::string("10.0.0.9"), false));
  EXPECT_EQ(wifi.lastExecBlockMessage(), kInvalidTokenMessage);
}

TEST_F(AccessTable, RefusalTextStaysAfterAPass) {
  FunctionRequirements rule(L::requireOnAccessPoint);
  EXPECT_FALSE(rule.canExec(std::string("remote"), false));
  EXPECT_TRUE(rule.canExec(std::string("local"), false));
  EXPECT_EQ(rule.lastExecBlockMessage(), kInvalidTokenMessage);
}

// The real classification of the host layer behind the rule.
struct AddressCase {
  const char* ip;
  bool disabled;
  L level;
  bool allowed;
};

TEST(AccessByAddress, HostClassification) {
  RequestEnvironment env;
  const AddressCase cases[] = {
      {"127.0.0.1", false, L::requireOnAccessPoint, true},
      {"192.168.5.1", false, L::requireOnAccessPoint, true},
      {"192.168.5.23", false, L::requireOnWifi, true},
      {"192.168.5.23", false, L::requireOnAccessPoint, false},
      {"192.168.5.23", false, L::NeverRequire, true},
      {"203.0.113.7", false, L::requireOnWifi, false},
      {"203.0.113.7", false, L::NeverRequire, true},
      {"203.0.113.7", true, L::requireOnWifi, true},
      {"203.0.113.7", true, L::requireOnAccessPoint, false},
      {"", false, L::requireOnWifi, false},
      {"", true, L::requireOnWifi, true},
      {"", true, L::requireOnAccessPoint, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + (c.disabled ? " D" : "") + " " + to_text(c.level));
    env.set("disabledExternalLogin", c.disabled);
    FunctionRequirements rule(c.level);
    EXPECT_EQ(rule.canExec(std::string(c.ip), false), c.allowed);
  }
  FunctionRequirements rule(L::requireOnWifi);
  env.set("disabledExternalLogin", false);
  EXPECT_FALSE(rule.canExec(std::nullopt, false));
}

TEST(AccessByAddress, APageOfAnotherSiteIsARemoteCallerWhateverItsAddress) {
  RequestEnvironment env;
  struct Case {
    const char* ip;
    bool disabled;
    bool token;
    bool websocket;
    L level;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false, false, false, L::requireOnWifi, false},
      {"127.0.0.1", false, false, false, L::NeverRequire, true},
      {"192.168.5.1", false, false, false, L::requireOnWifi, false},
      {"192.168.5.23", false, false, false, L::requireOnWifi, false},
      {"192.168.5.23", true, false, false, L::requireOnWifi, false},
      {"203.0.113.7", true, false, false, L::requireOnWifi, false},
      {"127.0.0.1", false, true, false, L::requireOnAccessPoint, true},
      // Its WebSocket connection was made to sign in when it opened.
      {"127.0.0.1", false, false, true, L::requireOnAccessPoint, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + (c.disabled ? " D" : "") + (c.token ? " token" : "") +
                 (c.websocket ? " ws" : "") + " " + to_text(c.level));
    env.set("disabledExternalLogin", c.disabled);
    FunctionRequirements rule(c.level);
    AccessVerdict verdict = rule.check(std::string(c.ip), c.token, c.websocket, std::nullopt, CallerSite::otherSite);
    EXPECT_EQ(verdict.allowed, c.allowed);
    EXPECT_EQ(verdict.reason, c.allowed ? "" : kInvalidTokenMessage);
  }
  // The unit's own pages are judged by address, as callers without a page.
  env.set("disabledExternalLogin", false);
  FunctionRequirements rule(L::requireOnWifi);
  EXPECT_TRUE(rule.check(std::string("127.0.0.1"), false, false, std::nullopt, CallerSite::ownSite).allowed);
  EXPECT_TRUE(rule.check(std::string("192.168.5.23"), false, false, std::nullopt, CallerSite::ownSite).allowed);
  EXPECT_FALSE(rule.check(std::string("203.0.113.7"), false, false, std::nullopt, CallerSite::ownSite).allowed);
}

class TestAction : public Action {
 public:
  TestAction() : Action("requestActions.testModule.TestAction") { name = "test"; }
};

TEST(ActionBase, DefaultsAndRuleRebuild) {
  RequestEnvironment env;
  Action bare;
  EXPECT_EQ(bare.name, "");
  EXPECT_TRUE(bare.deprecatedNames.empty());
  EXPECT_EQ(bare.tokenRequire(), L::requireOnWifi);
  EXPECT_FALSE(bare.wsOnly());
  auto rule = bare.requirements();
  EXPECT_EQ(rule->tokenRequireLevel, L::requireOnWifi);
  EXPECT_FALSE(rule->websocketOnly);
  EXPECT_EQ(rule->lastExecBlockMessage(), "");

  EXPECT_FALSE(bare.canExecute(std::string("203.0.113.7"), false, false));
  EXPECT_EQ(bare.requirements()->lastExecBlockMessage(), kInvalidTokenMessage);
  bare.tokenRequire(L::requireOnWifi);  // same value: still a fresh rule
  EXPECT_EQ(bare.requirements()->lastExecBlockMessage(), "");
  bare.wsOnly(true);
  EXPECT_TRUE(bare.requirements()->websocketOnly);
  EXPECT_FALSE(bare.canExecute(std::string("127.0.0.1"), true, false));
  EXPECT_EQ(bare.requirements()->lastExecBlockMessage(), kWebsocketOnlyMessage);
  EXPECT_TRUE(bare.canExecute(std::string("203.0.113.7"), false, true));
}

TEST(ActionBase, CreationLineNamesTheDerivedClass) {
  RequestEnvironment env;
  TestAction action;
  EXPECT_TRUE(env.log.has_prefix(LoggerClass::Level::Info,
                          "Action <class 'requestActions.testModule.TestAction'> created"));
  TestAction other;
  other.deprecatedNames.push_back("old");
  EXPECT_TRUE(action.deprecatedNames.empty());
}

TEST(ActionBase, ConcurrentRefusalsEachReadTheirOwnText) {
  RequestEnvironment env;
  FunctionRequirements rule(L::requireOnAccessPoint, false);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto verdict = rule.check(std::string(t % 2 ? "203.0.113.7" : "127.0.0.1"), false);
        if (t % 2 ? verdict.reason != kInvalidTokenMessage : !verdict.reason.empty()) ++wrong;
        std::string text = rule.lastExecBlockMessage();
        if (!text.empty() && text != kInvalidTokenMessage) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quillon
