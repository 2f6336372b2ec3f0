// "login", "logout" and "setNewPassword" through the dispatcher: the
// failure limit on a manual clock, the bounded failure table, the initial
// password only while no password file exists, the token table after a
// change, and no password or token in an echo or a log line.
#include <gtest/gtest.h>

#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/request_test_support.h"
#include "core/Constants.h"
#include "core/EventManager.h"
#include "core/Logger.h"
#include "requestActions/SignInActions.h"
#include "support/TestSupport.h"
#include "support/FakeClock.h"

namespace quillon::test {
namespace {

// Both the configured default and the password the tests sign in with. It holds as long as no
// password file exists.
constexpr const char* kInitial = "Initial123";

// Drives the sign-in actions through a real dispatcher. Tokens, failure records and events are
// fixture members handed to the actions by pointer, so a test can inspect the state the actions
// work on. Nothing waits for real time: the token table and the failure records read the manual
// clock.
class SignIn : public ::testing::Test {
 protected:
  SignIn()
      : tokens_(clock_.handle()),
        attempts_(clock_.handle()),
        dispatcher_(
            [this] {
              std::vector<ActionPtr> table;
              SignInServices s;
              s.passwordPath = dir_ / "password";
              s.defaultPassword = kInitial;
              s.events = &events_;
              s.tokens = &tokens_;
              s.attempts = &attempts_;
              add_sign_in_actions(table, s);
              return table;
            },
            &tokens_) {
    // Counts the announcements of a new password, so a test can tell that a refused change
    // announced nothing.
    events_.register_listener(EventName::NEW_PASSWORD, [this](const EventArgs&) { ++changes_; });
  }

  Json run(const Json& command, const std::string& ip = "203.0.113.5") {
    Request request(command, ip, false);
    dispatcher_.interpret_Request(request);
    return Json::parse(request.get_response_to_send());
  }
  // The password is Json and not a string, so that tests can also send a number or an array.
  Json login(const Json& password, const std::string& ip = "203.0.113.5") {
    return run(Json{{"Request", "login"}, {"Params", {{"password", password}}}}, ip);
  }
  Json change(const std::string& old, const std::string& a, const std::string& b, const std::string& token = "",
              const std::string& ip = "203.0.113.5") {
    Json c = {{"Request", "setNewPassword"},
              {"Params", {{"oldPassword", old}, {"newPassword", a}, {"newPassword2", b}}}};
    // The token belongs at the top level beside "Request", not in "Params". An empty one leaves
    // the key out.
    if (!token.empty()) c["token"] = token;
    return run(c, ip);
  }

  RequestEnvironment env_;
  TempDir dir_;
  FakeClock clock_{1'000'000.0};
  TokenManager tokens_;
  LoginAttempts attempts_;
  EventManager events_;
  int changes_ = 0;
  // Must stay the last member: members are built in the order of declaration, and the dispatcher
  // is given the address of tokens_ and a function that uses dir_, events_, tokens_ and attempts_.
  // They are also destroyed after it.
  InterpretInterface dispatcher_;
};

TEST_F(SignIn, TheInitialPasswordSignsInWhileNoPasswordIsStored) {
  Json ok = login(kInitial);
  EXPECT_EQ(ok["Status"], "ok");
  EXPECT_FALSE(ok.contains("StatusMessage"));
  const std::string token = ok["Response"]["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(ok["Response"]["message"], "Login successful");
  EXPECT_TRUE(tokens_.validate_token(token));
  // The echo returns the request's parameters, so the password has to be removed from it.
  EXPECT_FALSE(ok["Echo"]["Params"].contains("password"));
  EXPECT_EQ(login("wrong")["StatusMessage"], "Wrong password");
  EXPECT_EQ(run(Json{{"Request", "login"}})["StatusMessage"], "Wrong password");  // no Params, no file: counted
  // While no password is stored, a password that is not text is just a wrong one. Once one is
  // stored it gets its own message, as a later test shows.
  EXPECT_EQ(login(42)["StatusMessage"], "Wrong password");
}

TEST_F(SignIn, FailureLimitFollowsTheWorkedExample) {
  const std::string ip = "198.51.100.1";
  const double start = clock_.wall();
  struct Step {
    double at;
    std::string password;
    std::string expected;  // "ok" or the error text
  };
  // Five failures within 60 s block an address, even for the right password. At 60 the failure of
  // 0 drops out, leaving 10 to 40, so the attempt is checked and becomes the fifth again. At 70
  // the failure of 10 drops out and the sign-in works. Blocked attempts are not recorded: if those
  // of 50 and 59.9 counted, the attempt at 60 would be blocked too.
  const std::vector<Step> steps = {
      {0, "x", "Wrong password"},  {10, "x", "Wrong password"}, {20, "x", "Wrong password"},
      {30, "x", "Wrong password"}, {40, "x", "Wrong password"},
      {50, kInitial, "Too many login attempts. Please try again later."},
      {59.9, kInitial, "Too many login attempts. Please try again later."},
      {60, "x", "Wrong password"},  // the failure of 0 is exactly 60 s old
      {65, kInitial, "Too many login attempts. Please try again later."},
      {70, kInitial, "ok"},
      {71, "x", "Wrong password"},  // the success wiped the record
  };
  for (const auto& s : steps) {
    // Set from the start and not advanced step by step, so the times in the table are absolute
    // offsets.
    clock_.set(start + s.at);
    Json reply = login(s.password, ip);
    const std::string got = reply["Status"] == "ok" ? "ok" : reply.value("StatusMessage", "");
    EXPECT_EQ(got, s.expected) << "at " << s.at;
  }
  // Another address was never blocked.
  EXPECT_EQ(login(kInitial, "198.51.100.2")["Status"], "ok");
}

TEST_F(SignIn, TheFailureTableIsBounded) {
  // A separate table with room for 3 addresses, so that its bound is reached after a few calls.
  LoginAttempts small(clock_.handle(), 3);
  for (const char* ip : {"a", "b", "c"}) small._record_failed_attempt(ip);
  EXPECT_EQ(small.addresses(), 3u);
  clock_.advance(61);  // all aged: pruned before a fourth address enters
  small._record_failed_attempt("d");
  EXPECT_EQ(small.addresses(), 1u);
  // Brings "e" to the limit. When "g" arrives, the table is full with "d", "e" and "f", and the
  // record that makes room must not be that of "e", or its block would end early.
  for (int i = 0; i < 5; ++i) small._record_failed_attempt("e");
  small._record_failed_attempt("f");
  small._record_failed_attempt("g");  // full of recent ones: the stalest goes
  EXPECT_EQ(small.addresses(), 3u);
  EXPECT_TRUE(small._is_rate_limited("e"));
  for (int i = 0; i < 100; ++i) small._record_failed_attempt("e");
  EXPECT_TRUE(small._is_rate_limited("e"));
}

TEST_F(SignIn, LogoutRevokesOnlyThePresentedToken) {
  const std::string first = login(kInitial)["Response"]["token"];
  const std::string second = login(kInitial)["Response"]["token"];
  struct Case {
    Json command;
    std::string expected;
  };
  // A token inside "Params" is ignored; the one at the top level is revoked. Sending it again
  // finds it no longer active.
  const std::vector<Case> cases = {
      {{{"Request", "logout"}}, "Token not active"},
      {{{"Request", "logout"}, {"Params", {{"token", first}}}}, "Token not active"},
      {{{"Request", "logout"}, {"token", first}}, "ok"},
      {{{"Request", "logout"}, {"token", first}}, "Token not active"},
  };
  for (const auto& c : cases) {
    // Sent from the local address, which passes the dispatcher without a valid token, so that the
    // answer comes from the action itself.
    Json reply = run(c.command, "127.0.0.1");
    EXPECT_EQ(reply["Status"] == "ok" ? "ok" : reply.value("StatusMessage", ""), c.expected) << c.command.dump();
  }
  EXPECT_TRUE(tokens_.validate_token(second));
  // A remote caller without a valid token never reaches the action.
  EXPECT_EQ(run(Json{{"Request", "logout"}, {"token", "nope"}})["StatusMessage"], "Invalid or missing token");
}

TEST_F(SignIn, PasswordChecksRunInOrderAndChangeNothingOnFailure) {
  const std::string token = login(kInitial)["Response"]["token"];
  struct Case {
    std::string old, a, b, expected;
  };
  // The cases fix the order: old password, then equality of the new ones, then strength. "abc" and
  // "abd" are both too weak but are refused for differing, and the comparison respects case.
  // "Abcdef1" has 7 characters, and "abcdefg12" lacks a capital.
  const std::vector<Case> cases = {
      {"", "", "", "Wrong password"},
      {"wrong", "Abcdefg1", "Different1", "Wrong password"},
      {kInitial, "abc", "abd", "New passwords does not match"},
      {kInitial, "Abcdefg1", "abcdefg1", "New passwords does not match"},
      {kInitial, "Abcdef1", "Abcdef1", "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters"},
      {kInitial, "abcdefg12", "abcdefg12", "Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters"},
  };
  for (const auto& c : cases) {
    Json reply = change(c.old, c.a, c.b, token);
    EXPECT_EQ(reply.value("StatusMessage", ""), c.expected) << c.a;
    EXPECT_FALSE(reply["Echo"]["Params"].contains("oldPassword"));
    EXPECT_FALSE(reply["Echo"]["Params"].contains("newPassword"));
    EXPECT_FALSE(reply["Echo"]["Params"].contains("newPassword2"));
  }
  // A refused change leaves no trace: no file, the token still valid, no event.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "password"));
  EXPECT_TRUE(tokens_.validate_token(token));
  EXPECT_EQ(changes_, 0);
  // Six refusals came before this at the same clock time, yet the answer is not the limit text, so
  // not every refusal stays on record as a failed attempt.
  EXPECT_EQ(run(Json{{"Request", "setNewPassword"}, {"token", token}})["StatusMessage"], "Wrong password");
}

TEST_F(SignIn, ASuccessfulChangeEndsEverySignInAndLeavesOneFreshToken) {
  const std::string mine = login(kInitial)["Response"]["token"];
  const std::string other = login(kInitial)["Response"]["token"];
  Json reply = change(kInitial, "Abcdefg1", "Abcdefg1", mine);
  ASSERT_EQ(reply["Status"], "ok") << reply.dump();
  // The new token comes at the top level of the reply, not under "Response" as for a login. The
  // caller needs it, because the change has just ended the session it was sent with.
  const std::string fresh = reply["token"];
  EXPECT_FALSE(reply.contains("Response"));
  EXPECT_FALSE(tokens_.validate_token(mine));
  EXPECT_FALSE(tokens_.validate_token(other));
  EXPECT_TRUE(tokens_.validate_token(fresh));
  EXPECT_EQ(tokens_.size(), 1u);
  EXPECT_EQ(changes_, 1);
  // 64 characters for a password of 8, so the file does not hold it as typed.
  EXPECT_EQ(read_file(dir_ / "password").size(), 64u);
  // A change that worked is no error.
  EXPECT_TRUE(env_.log.texts(LoggerClass::Level::Error).empty()) << env_.log.all();
  EXPECT_TRUE(env_.log.has(LoggerClass::Level::Info, "Password change requested")) << env_.log.all();
  // The initial password no longer holds; the new one does.
  EXPECT_EQ(login(kInitial)["StatusMessage"], "Wrong password");
  EXPECT_EQ(login("Abcdefg1")["Status"], "ok");
  // A non-text password once a password is stored: refused as such, not counted.
  EXPECT_EQ(login(Json::array())["StatusMessage"], "The \"password\" parameter must be a text");
}

TEST_F(SignIn, TheOldPasswordCheckOfAChangeHasTheSameLimit) {
  const std::string token = login(kInitial, "127.0.0.1")["Response"]["token"];
  const std::string ip = "198.51.100.9";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(change("guess", "Abcdefg1", "Abcdefg1", token, ip)["StatusMessage"], "Wrong password");
  EXPECT_EQ(change(kInitial, "Abcdefg1", "Abcdefg1", token, ip)["StatusMessage"],
            "Too many login attempts. Please try again later.");
  // Login and password change share one failure record for an address, so guessing through one
  // blocks the other as well.
  EXPECT_EQ(login(kInitial, ip)["StatusMessage"], "Too many login attempts. Please try again later.");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "password"));
  // Exactly 60 s is enough, since a failure of that age no longer counts.
  clock_.advance(60);
  EXPECT_EQ(change(kInitial, "Abcdefg1", "Abcdefg1", token, ip)["Status"], "ok");
}

TEST_F(SignIn, NoPasswordOrTokenReachesTheLog) {
  const std::string token = login(kInitial)["Response"]["token"];
  change(kInitial, "Secret123x", "Secret123x", token);
  logger().flush();  // every line so far is in the file
  // Searches both the captured log lines and the debug file, as a text kept out of one could still
  // appear in the other.
  const std::string lines = env_.log.all() + read_file(constants().basePath / "logs" / "debug.log");
  for (const std::string& secret : {std::string(kInitial), std::string("Secret123x"), token}) {
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quillon::test
