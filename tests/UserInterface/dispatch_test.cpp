/*
 * Sends requests through the dispatcher and checks the reply, the log and whether the action ran.
 * The dispatcher builds a table of actions from a callback, finds the one named in the request,
 * decides whether the caller may run it, executes it and logs the outcome. Scripted actions let a
 * test choose what execution does, a fake clock drives the token store, and a captured log shows
 * what was written. Built-in actions have to be added before the dispatcher is created, because
 * its constructor builds the table. Later tests cover the table itself: lookup order, rebuilds,
 * and both under concurrent readers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "UserInterface/CredentialMask.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/request_test_support.h"
#include "core/RequestErrors.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using L = EtokenRequireLevel;
using Level = LoggerClass::Level;
using test::RequestEnvironment;

// A scripted action: what execute does is set per test.
class ScriptedAction : public Action {
 public:
  // The names are members of the base class, so they are assigned in the body and not in the
  // initializer list.
  ScriptedAction(std::string commandName, L level, std::vector<std::string> oldNames = {},
                 std::function<void(Request&)> run = {})
      : Action("requestActions.scripted.ScriptedAction"), run_(std::move(run)) {
    name = std::move(commandName);
    deprecatedNames = std::move(oldNames);
    tokenRequire(level);
  }
  void execute(Request& request, const ActionArgs&) override {
    // Counted before the callback, so a run that throws is counted as well.
    ++runs;
    if (run_) run_(request);
  }
  // Atomic because several threads may execute the same action at once, as the reader threads of
  // the rebuild test do.
  std::atomic<int> runs{0};

 private:
  std::function<void(Request&)> run_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The token store takes its time from clock_, which is therefore declared before tokens_; moving
  // the clock makes tokens expire without waiting.
  DispatchTest() : tokens_(clock_.handle()) {}

  // Returns the action so that a test can keep it and read its run count later.
  std::shared_ptr<ScriptedAction> add(std::shared_ptr<ScriptedAction> action) {
    builtIns_.push_back(action);
    return action;
  }
  std::unique_ptr<InterpretInterface> dispatcher() {
    // The callback copies builtIns_ whenever a table is built, so an action added afterwards is
    // missing until the next rebuild.
    return std::make_unique<InterpretInterface>([this] { return builtIns_; }, &tokens_);
  }
  // By default the caller is remote and not on a websocket, the case in which requireOnAccessPoint
  // asks for a token.
  std::string run(InterpretInterface& d, const std::string& body, std::optional<std::string> ip = "203.0.113.7",
                  bool ws = false) {
    Request request(Json::parse(body), ip, ws);
    d.interpret_Request(request);
    return to_reply_text(request.get_response());
  }

  RequestEnvironment env_;
  test::FakeClock clock_{1000.0};
  TokenManager tokens_;
  std::vector<ActionPtr> builtIns_;
};

TEST_F(DispatchTest, UnknownCommandValidatesNoTokenAndLogs) {
  auto d = dispatcher();
  std::string token = tokens_.generate_token();
  clock_.advance(2 * 86400);  // expired: a validation would remove it
  std::string reply = run(*d, R"({"Request": "nonsense", "token": ")" + token + "\"}");
  EXPECT_EQ(Json::parse(reply)["StatusMessage"], "Unknown command");
  EXPECT_EQ(Json::parse(reply)["Status"], "error");
  // The expired token is still stored, which shows that the unknown name was turned down before
  // any token was looked at.
  EXPECT_TRUE(tokens_.contains(token));
  EXPECT_TRUE(env_.log.has_prefix(Level::Error, "Unknown command: nonsense"));
  // The request carried the token, yet the log must not repeat it.
  EXPECT_EQ(env_.log.all().find(token), std::string::npos);
}

TEST_F(DispatchTest, DeprecatedNameRunsActionAndWarns) {
  auto action = add(std::make_shared<ScriptedAction>("downloadCurrentFile", L::NeverRequire,
                                                     std::vector<std::string>{"downloadFile"}));
  auto d = dispatcher();
  Json reply = Json::parse(run(*d, R"({"Request": "downloadFile"})"));
  EXPECT_EQ(action->runs.load(), 1);
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["warnings"], "Action name 'downloadFile' is deprecated, use downloadCurrentFile instead");
  // The reply repeats the name the caller used, so it can be matched with the request, while the
  // warning gives the current name.
  EXPECT_EQ(reply["Request"], "downloadFile");
}

TEST_F(DispatchTest, RefusalGivesReasonAndNoDeprecationWarning) {
  auto action = add(std::make_shared<ScriptedAction>("deleteFiles", L::requireOnAccessPoint,
                                                     std::vector<std::string>{"deleteFile"}));
  auto d = dispatcher();
  Json reply = Json::parse(run(*d, R"({"Request": "deleteFile"})"));
  // The refusal comes before execution, and the log names the action by its current name although
  // the request used the old one.
  EXPECT_EQ(action->runs.load(), 0);
  EXPECT_EQ(reply["StatusMessage"], "Invalid or missing token");
  EXPECT_FALSE(reply.contains("warnings"));
  EXPECT_TRUE(env_.log.has_prefix(Level::Info, "deleteFiles can't execute"));
}

TEST_F(DispatchTest, TokenDecidesForRemoteCaller) {
  auto action = add(std::make_shared<ScriptedAction>("getSetup", L::requireOnAccessPoint));
  auto d = dispatcher();
  std::string token = tokens_.generate_token();
  struct Case {
    std::string token;
    const char* status;
  } cases[] = {{token, "ok"}, {"", "error"}, {"deadbeef", "error"}};
  for (const auto& c : cases) {
    Json body = {{"Request", "getSetup"}, {"token", c.token}};
    EXPECT_EQ(Json::parse(run(*d, body.dump()))["Status"], c.status) << c.token;
  }
  EXPECT_EQ(Json::parse(run(*d, R"({"Request": "getSetup"})"))["Status"], "error");
  // A websocket request without an address passes with no token, unlike the same request from a
  // remote address just above.
  EXPECT_EQ(Json::parse(run(*d, R"({"Request": "getSetup"})", std::nullopt, true))["Status"], "ok");
  // The valid token and the websocket call account for the two runs; the refused requests never
  // reached the action.
  EXPECT_EQ(action->runs.load(), 2);
}

// The text of a requestException is meant for the caller and is passed on. Anything else thrown,
// even a plain int, gives one fixed message, so internal details stay out of the reply.
TEST_F(DispatchTest, FailuresOfTheAction) {
  struct Case {
    std::function<void(Request&)> run;
    const char* message;
  } cases[] = {
      {[](Request&) { throw requestException("Device not connected"); }, "Device not connected"},
      {[](Request&) { throw std::runtime_error("internal detail"); },
       "An unhandled error occurred during execution. Please try again!"},
      {[](Request&) { throw 42; }, "An unhandled error occurred during execution. Please try again!"},
  };
  for (const auto& c : cases) {
    // The first action with a matching name wins, so the previous case's action has to go before
    // the new dispatcher is built.
    builtIns_.clear();
    add(std::make_shared<ScriptedAction>("act", L::NeverRequire, std::vector<std::string>{}, [&](Request& r) {
      // Added before the throw to show that a failure sets the status message but keeps what the
      // reply already held.
      r.add_to_Response(Json{{"Response", {{"partial", 1}}}});
      c.run(r);
    }));
    auto d = dispatcher();
    env_.log.clear();
    Json reply = Json::parse(run(*d, R"({"Request": "act", "Params": {"password": "hunter2"}})"));
    EXPECT_EQ(reply["StatusMessage"], c.message);
    EXPECT_EQ(reply["Response"]["partial"], 1);
    EXPECT_TRUE(env_.log.has_prefix(Level::Error, "Error handling command ")) << env_.log.all();
    EXPECT_EQ(env_.log.all().find("hunter2"), std::string::npos) << env_.log.all();
  }
}

TEST_F(DispatchTest, InterpretingLineIsMaskedAndLongRepliesShowTheirLength) {
  add(std::make_shared<ScriptedAction>("login", L::NeverRequire, std::vector<std::string>{}, [](Request& r) {
    r.add_to_Response(Json{{"Response", {{"token", "issued-secret"}, {"message", "Login successful"}}}});
  }));
  // The action holds fill by reference, so each pass of the loop below changes the reply without a
  // new dispatcher.
  std::string fill;
  add(std::make_shared<ScriptedAction>("sized", L::NeverRequire, std::vector<std::string>{},
                                       [&fill](Request& r) { r.add_to_Response(Json{{"Response", fill}}); }));
  auto d = dispatcher();
  run(*d, R"({"Request": "login", "token": "old-secret", "Params": {"password": "hunter2"}})");
  std::string all = env_.log.all();
  for (const char* secret : {"issued-secret", "old-secret", "hunter2"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  }
  // Masking replaces the credentials alone; the rest of the reply stays readable in the log.
  EXPECT_NE(all.find("Login successful"), std::string::npos);

  env_.set("echo", false);
  // The size of the reply with an empty text. Each 'a' adds one byte, so target - base of them
  // give a reply of exactly the target size.
  const std::size_t base = to_reply_text(Json{{"Request", "sized"}, {"Status", "ok"}, {"Response", ""}}).size();
  // The two sizes lie on either side of the limit: 999 bytes are logged whole, 1000 bytes as their
  // length and the first 200 bytes.
  for (std::size_t target : {999u, 1000u}) {
    fill = std::string(target - base, 'a');
    env_.log.clear();
    Request request(Json::parse(R"({"Request": "sized"})"), std::string("127.0.0.1"));
    d->interpret_Request(request);
    ASSERT_EQ(to_reply_text(request.get_response()).size(), target);
    auto lines = env_.log.lines();
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back().text;
    std::string prefix = request.text_form() + " -> ";
    ASSERT_EQ(last.rfind(prefix, 0), 0u) << last;
    const std::string written = to_reply_text(request.get_response());
    if (target < 1000) {
      EXPECT_EQ(last.substr(prefix.size()), written);
    } else {
      EXPECT_EQ(last.substr(prefix.size()), "1000 bytes: " + written.substr(0, 200) + "...");
    }
  }
}

TEST_F(DispatchTest, LongRepliesLogABoundedPrefixWithCredentialsMasked) {
  add(std::make_shared<ScriptedAction>("longSecret", L::NeverRequire, std::vector<std::string>{}, [](Request& r) {
    r.add_to_Response(Json{{"Response", {{"Password", "hunter2"}, {"fill", std::string(5000, 'b')}}}});
  }));
  auto d = dispatcher();
  env_.set("echo", false);
  Request request(Json::parse(R"({"Request": "longSecret"})"), std::string("127.0.0.1"));
  d->interpret_Request(request);
  const std::string last = env_.log.lines().back().text;
  EXPECT_EQ(last.find("hunter2"), std::string::npos) << last;
  EXPECT_NE(last.find(std::to_string(to_reply_text(request.get_response()).size()) + " bytes: "), std::string::npos)
      << last;
  // Besides the request the line holds the arrow, the length, 200 bytes of reply and three dots,
  // together about 220 characters.
  EXPECT_LT(last.size(), request.text_form().size() + 300) << last;
}

// Wherever a credential key sits in a long reply, the logged prefix is that
// of the masked reply: before, across and after the end of the prefix.
TEST_F(DispatchTest, LongRepliesLogThePrefixOfTheMaskedReplyWhereverTheKeySits) {
  // Both strings are captured by reference, so one dispatcher serves all combinations of key and
  // position.
  std::string lead;
  std::string key;
  add(std::make_shared<ScriptedAction>("placed", L::NeverRequire, std::vector<std::string>{}, [&](Request& r) {
    r.add_to_Response(Json{{"Response", {{"lead", lead}, {key, "hunter2"}, {"fill", std::string(3000, 'b')}}}});
  }));
  auto d = dispatcher();
  env_.set("echo", false);
  // Where "lead" ends the key begins; the prefix is 200 bytes.
  const std::size_t before = to_reply_text(Json{{"Request", "placed"}, {"Status", "ok"}, {"Response", {{"lead", ""}}}})
                                 .find("\"}") + 4;
  for (const char* name : {"Password", "wifiPASSWORD", "token", "keyFile"}) {
    // The starts put the key before, across and beyond byte 200. At 196, for example, "token" with
    // its quotes fills bytes 196 to 202 and is cut by the end of the prefix.
    for (std::size_t start : {150u, 195u, 196u, 199u, 200u, 201u, 205u, 400u}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(start));
      key = name;
      const bool quoted = key == "token" || key == "keyFile";  // found with its quotes, else the word alone
      // With an empty lead the key's word begins at before, past a closing quote, a comma, a space
      // and an opening quote, so each 'a' moves it by one byte. A key searched with its quotes
      // begins one byte earlier, hence the extra 1.
      lead = std::string(start - before + (quoted ? 1 : 0), 'a');
      env_.log.clear();
      Request request(Json::parse(R"({"Request": "placed"})"), std::string("127.0.0.1"));
      d->interpret_Request(request);
      const std::string written = to_reply_text(request.get_response());
      // Confirms the placement first; a wrong offset would otherwise let the masking checks pass
      // at a position nobody meant to test.
      ASSERT_EQ(written.find(quoted ? "\"" + key + "\"" : key), start);
      const std::string last = env_.log.lines().back().text;
      // The length is that of the reply as sent, while the prefix comes from the masked text, so
      // the two are computed from different strings.
      EXPECT_EQ(last.substr(last.find(" -> ") + 4),
                std::to_string(written.size()) + " bytes: " + masked_text(request.get_response()).substr(0, 200) + "...");
      EXPECT_EQ(last.find("hunter2"), std::string::npos);
    }
  }
}

TEST_F(DispatchTest, ReplyIsWrittenOnceAndAgainOnlyAfterAnAddition) {
  add(std::make_shared<ScriptedAction>("plain", L::NeverRequire, std::vector<std::string>{},
                                       [](Request& r) { r.add_to_Response(Json{{"Response", 1.5}}); }));
  auto d = dispatcher();
  Request request(Json::parse(R"({"Request": "plain"})"), std::string("127.0.0.1"));
  d->interpret_Request(request);
  const std::string* first = &request.write_reply();
  // Comparing addresses shows that the second call returns the stored text and doesn't write the
  // reply again.
  EXPECT_EQ(&request.write_reply(), first);
  EXPECT_EQ(*first, to_reply_text(request.get_response()));
  // An addition makes the stored text stale; the text to send must be written anew, or the
  // timestamp would be missing.
  request.add_to_Response(Json{{"timestamp", 7}});
  const std::string sent = request.get_response_to_send();
  EXPECT_NE(sent.find("\"timestamp\""), std::string::npos) << sent;
  EXPECT_EQ(sent, to_reply_text(request.get_response()));
}

TEST_F(DispatchTest, ReturnsTheSameRequestAndEmptyAddressCountsAsEmpty) {
  // Starts with a value no request supplies, so the last check fails if the classifier is never
  // called.
  std::optional<std::string> seen = "unset";
  auto action = add(std::make_shared<ScriptedAction>("probe", L::NeverRequire));
  auto d = dispatcher();
  set_caller_classifier([&seen](const std::optional<std::string>& ip, bool) -> std::string {
    seen = ip;
    return "remote";
  });
  Request request(Json::parse(R"({"Request": "probe"})"));
  EXPECT_EQ(&d->interpret_Request(request), &request);
  // The classifier refers to the local variable seen and would outlive it if it were not taken out
  // here.
  set_caller_classifier({});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "");
}

// The action announces a file, delivers three bytes and fails, so no producer is left to finish
// it. The dispatcher has to complete the reply itself, otherwise isReady would stay false.
TEST_F(DispatchTest, FileReplyWithoutLiveProducerIsCompleted) {
  add(std::make_shared<ScriptedAction>("file", L::NeverRequire, std::vector<std::string>{}, [](Request& r) {
    r.setResponseFile("x.bin");
    r.appendFileBytes("abc");
    throw std::runtime_error("producer failed to start");
  }));
  auto d = dispatcher();
  Request request(Json::parse(R"({"Request": "file"})"), std::string("127.0.0.1"));
  d->interpret_Request(request);
  EXPECT_TRUE(request.isReady());
}

class ArgsProbe : public Action {
 public:
  ArgsProbe() : Action("requestActions.test.ArgsProbe") {
    name = "subscribeChannel";
    wsOnly(true);
    tokenRequire(L::requireOnAccessPoint);
  }
  // Keeps the connection it was passed, so the test can compare it with the one given to the
  // dispatcher.
  void execute(Request&, const ActionArgs& args) override { seen = args.websocket; }
  std::shared_ptr<void> seen;
};

TEST_F(DispatchTest, ConnectionReachesTheActionAndWebsocketOnlyHolds) {
  auto probe = std::make_shared<ArgsProbe>();
  builtIns_.push_back(probe);
  auto d = dispatcher();
  // The connection travels as shared_ptr<void>, so a plain int can stand in for it; the comparison
  // is of addresses, not of values.
  auto connection = std::make_shared<int>(7);
  Request overWs(Json::parse(R"({"Request": "subscribeChannel"})"), std::string("203.0.113.7"), true);
  d->interpret_Request(overWs, ActionArgs{connection});
  EXPECT_EQ(probe->seen, connection);
  EXPECT_EQ(overWs.get_response()["Status"], "ok");
  // The second request has a valid token and a local address, so being off the websocket is the
  // one reason left to refuse it.
  std::string token = tokens_.generate_token();
  Json body = {{"Request", "subscribeChannel"}, {"token", token}};
  EXPECT_EQ(Json::parse(run(*d, body.dump(), std::string("127.0.0.1")))["StatusMessage"],
            "Request is websocket only");
}

// Lookup goes by list order and treats current and deprecated names alike. "listFiles" gives
// first, through its old name, although third has it as its current name; case matters.
TEST(ActionTable, LookupRules) {
  RequestEnvironment env;
  auto first = std::make_shared<ScriptedAction>("getFileList", L::NeverRequire,
                                                std::vector<std::string>{"listFiles"});
  auto second = std::make_shared<ScriptedAction>("getFileList", L::NeverRequire);
  auto third = std::make_shared<ScriptedAction>("listFiles", L::NeverRequire);
  ActionArray table({first, second, third});
  EXPECT_EQ(table.at("getFileList"), first);
  EXPECT_EQ(table.at("listFiles"), first);
  EXPECT_TRUE(table.contains("listFiles"));
  EXPECT_FALSE(table.contains("getfilelist"));
  EXPECT_FALSE(table.contains("nothing"));
  try {
    table.at("nothing");
    // Reached when at() did not throw; FAIL ends the test there.
    FAIL();
  } catch (const ActionNotFound& e) {
    EXPECT_STREQ(e.what(), "Action nothing not found");
  }
  // Actions that no lookup can reach still count towards the size.
  EXPECT_EQ(table.size(), 3u);
  auto late = std::make_shared<ScriptedAction>("late", L::NeverRequire);
  auto shadow = std::make_shared<ScriptedAction>("getFileList", L::NeverRequire);
  table.append(late);
  // Appending follows the same order, so a later action can't replace an earlier one of the same
  // name.
  table.append(shadow);
  EXPECT_EQ(table.at("late"), late);
  EXPECT_EQ(table.at("getFileList"), first);
}

TEST_F(DispatchTest, RebuildMakesNewBuiltInsAndKeepsAppendedOnes) {
  int builds = 0;
  InterpretInterface d(
      [&] {
        ++builds;
        return std::vector<ActionPtr>{std::make_shared<ScriptedAction>(
            "getResults", env_.log.lines().empty() ? L::NeverRequire : L::NeverRequire)};
      },
      &tokens_);
  auto channel = std::make_shared<ScriptedAction>("subscribeChannel", L::requireOnAccessPoint);
  d.appendAction(channel);
  // Holding the old action keeps its address in use, so the inequality below can't fail by chance
  // through a new object placed at the same address.
  auto before = d.Actions()->at("getResults");
  d.initActionArray();
  d.initActionArray();
  // One build by the constructor and one for each of the two calls.
  EXPECT_EQ(builds, 3);
  auto table = d.Actions();
  EXPECT_NE(table->at("getResults"), before);
  EXPECT_EQ(table->at("subscribeChannel"), channel);
  // Two rebuilds have not doubled the appended action: one built-in and one appended entry remain.
  EXPECT_EQ(table->size(), 2u);
}

TEST_F(DispatchTest, FailedRebuildKeepsTheOldTable) {
  bool fail = false;
  InterpretInterface d(
      [&] {
        if (fail) throw std::runtime_error("downloader missing");
        return std::vector<ActionPtr>{std::make_shared<ScriptedAction>("getVersion", L::NeverRequire)};
      },
      &tokens_);
  auto table = d.Actions();
  fail = true;
  EXPECT_THROW(d.initActionArray(), std::runtime_error);
  // The same table object is still in place, so a builder that throws leaves the dispatcher
  // working as before.
  EXPECT_EQ(d.Actions(), table);
}

// Readers look up an action while another thread rebuilds and appends. A table must become visible
// as a whole, since a reader that met one under construction would get an error reply.
TEST_F(DispatchTest, LookupsDuringRebuildsAndAppendsAlwaysSeeAWholeTable) {
  std::atomic<bool> slowBuild{false};
  InterpretInterface d(
      [&] {
        std::vector<ActionPtr> list;
        for (int i = 0; i < 30; ++i) {
          list.push_back(std::make_shared<ScriptedAction>("a" + std::to_string(i), L::NeverRequire));
          // Yielding between entries stretches each build, which gives the readers more chances to
          // run in the middle of one.
          if (slowBuild) std::this_thread::yield();
        }
        return list;
      },
      &tokens_);
  slowBuild = true;
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // "a29" is the last of the 30 entries, so a table filled only in part would lack it.
        Request request(Json::parse(R"({"Request": "a29"})"), std::string("127.0.0.1"));
        d.interpret_Request(request);
        if (request.get_response()["Status"] != "ok") ++misses;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    d.initActionArray();
    d.appendAction(std::make_shared<ScriptedAction>("extra" + std::to_string(i), L::NeverRequire));
  }
  // The readers use the dispatcher and local variables by reference, so they are stopped and
  // joined before the results are read and the scope ends.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(d.Actions()->contains("extra" + std::to_string(i)));
  // 30 built-in actions plus the 20 appended ones: none was lost when a rebuild followed an
  // append.
  EXPECT_EQ(d.Actions()->size(), 50u);
}

TEST_F(DispatchTest, LoggedRequestsAreCappedAndOutsideNamesEscaped) {
  add(std::make_shared<ScriptedAction>("fails", L::NeverRequire, std::vector<std::string>{},
                                       [](Request&) { throw std::runtime_error("broken\nERROR - forged"); }));
  auto d = dispatcher();
  // 1 << 20 is 1048576 characters, the number the shortened name must show in the log.
  const std::string huge(1 << 20, 'x');
  struct Case {
    const char* label;
    Json command;
    const char* mustShow;  // a text the log lines hold
  } cases[] = {
      {"a huge parameter", {{"Request", "fails"}, {"Params", {{"note", huge}}}}, "... ("},
      {"a huge unknown name", {{"Request", huge}}, "... (1048576 characters)"},
      {"a name that breaks the line", {{"Request", "no\nERROR - forged"}}, "Unknown command: no\\nERROR - forged"},
      {"an error text that breaks the line", {{"Request", "fails"}}, "broken\\nERROR - forged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    env_.log.clear();
    Request request(c.command, "203.0.113.7", false);
    d->interpret_Request(request);
    const auto lines = env_.log.lines();
    std::size_t logged = 0;
    for (const auto& line : lines) {
      // Adds up all lines of the request, so a long value repeated in several of them counts each
      // time.
      logged += line.text.size();
      // Line breaks from names and error texts must appear as a backslash and an n, so that one
      // log entry stays one line.
      EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text.substr(0, 200);
    }
    // The two huge cases carry over a million characters, so this bound holds only if each line
    // shortens what it quotes.
    EXPECT_LT(logged, 8000u);
    EXPECT_NE(env_.log.all().find(c.mustShow), std::string::npos) << env_.log.all().substr(0, 3000);
  }
}

}  // namespace
}  // namespace quillon
