#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <thread>

#include "UserInterface/MemoryBudget.h"
#include "core/HostHelpers.h"
#include "support/ServerEnds.h"
#include "support/WsTestClient.h"
#include "UserInterface/WsTestServer.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::parse;
using test::WsClientOptions;
using test::WsServerOptions;
using test::WsTestClient;
using test::WsTestServer;

// Shortens the timings so that deadlines pass within a test, but they still depend on each other:
// the 800 ms sign-in deadline has to outlast the 300 ms silence that the admission test checks
// before it sends its token, and the 50 ms pause is what the ordering test measures.
WsServerOptions fast_options() {
  WsServerOptions options;
  options.clients.admission.unfinishedDeadline = 800ms;
  options.clients.message_pause = 50ms;
  options.clients.file_poll = 20ms;
  options.limits.ping_interval = 300ms;
  options.limits.ping_timeout = 300ms;
  return options;
}

class WsServerTest : public ::testing::Test {
 protected:
  explicit WsServerTest(WsServerOptions options = fast_options()) : server_(std::move(options)) {}

  // A client from 127.0.0.1, past its greeting.
  std::unique_ptr<WsTestClient> admitted_client(WsClientOptions options = {}) {
    auto client = std::make_unique<WsTestClient>(server_.port(), options);
    // The greeting has to be taken off here, or the first ask() would mistake it for its reply.
    auto greeting = parse(client->next());
    EXPECT_EQ(greeting["Request"], "checkUpdate");
    return client;
  }

  // A client that reads nothing (4 KiB receive buffer), the server's only
  // one so far, subscribed to `channel` by the server itself; null when it
  // never got in.
  std::unique_ptr<WsTestClient> stuck_client_of(const std::string& channel) {
    WsClientOptions options;
    options.read = false;
    options.receiveBuffer = 4096;
    auto stuck = std::make_unique<WsTestClient>(server_.port(), options);
    // This client reads nothing, so its greeting cannot show that it was admitted; the server's
    // own count does.
    if (!test::eventually([&] { return server_.tamsa->connectedClientsCount() == 1; })) return nullptr;
    server_.tamsa->subscribe(channel, *server_.tamsa->clients().begin());
    return stuck;
  }

  // Takes the very next message for the reply, so it suits a client that no push can reach
  // meanwhile. For one already in a running channel, subscribe() sorts the messages.
  Json ask(WsTestClient& client, const Json& request) {
    client.send(to_reply_text(request));
    return parse(client.next());
  }

  // Whether `count` messages reach the client, each within the usual wait.
  static bool receives(WsTestClient& client, std::size_t count) {
    for (std::size_t got = 0; got < count; ++got) {
      if (!client.next()) return false;
    }
    return true;
  }

  // Sends a subscription and returns its reply, passing over the pushes of a
  // channel the client is already in: they may arrive before the reply.
  Json subscribe(WsTestClient& client, const Json& request) {
    client.send(to_reply_text(request));
    for (;;) {
      auto message = client.next();
      if (!message) return Json();
      Json parsed = parse(message);
      // A subscription's reply carries "Channel" without "Request", while a push carries
      // "Request". If the messages dry up first, the caller gets a null Json and its own checks
      // fail.
      if (parsed.contains("Channel") && !parsed.contains("Request")) return parsed;
    }
  }

  WsTestServer server_;
};

TEST_F(WsServerTest, RequestsGetTheirReplies) {
  auto client = admitted_client();
  Json reply = ask(*client, {{"Request", "getResults"}});
  EXPECT_EQ(reply["Request"], "getResults");
  EXPECT_EQ(reply["Status"], "ok");
  EXPECT_EQ(reply["Response"]["n"], 1);

  // The action sees the connection it came over.
  EXPECT_EQ(ask(*client, {{"Request", "whoami"}})["Response"]["connection"], true);

  reply = ask(*client, {{"Request", "noSuchThing"}});
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "Unknown command");

  // Valid JSON of the wrong shape: no request at all, an array instead of an object, and a channel
  // name that is a number. The answers are compared as text, so their spacing counts too.
  const std::pair<const char*, const char*> wrong[] = {
      {R"({"Channel": "x"})", R"({"error": "Wrong message format"})"},
      {R"([1, 2])", R"({"error": "Wrong message format"})"},
      {R"({"Requests": [], "Channel": 5})", R"({"error": "Wrong message format"})"},
  };
  for (const auto& [message, answer] : wrong) {
    client->send(message);
    EXPECT_EQ(client->next(), std::optional<std::string>(answer)) << message;
  }

  // Blank messages and broken JSON get no reply; the connection goes on.
  client->send("");
  client->send("  \n\t ");
  client->send("   ", true);
  client->send("{not json");
  EXPECT_EQ(client->next(300ms), std::nullopt);
  reply = ask(*client, {{"Request", "getResults"}});
  // The action counts its runs. Going from 1 to 2 here shows that none of the messages in between
  // reached it.
  EXPECT_EQ(reply["Response"]["n"], 2);

  // A request as UTF-16 bytes.
  std::string text = R"({"Request": "getResults"})", utf16;
  // Each ASCII character becomes its byte followed by a zero byte, which is little-endian UTF-16
  // without a byte order mark: '{' is sent as 7B 00.
  for (char c : text) {
    utf16 += c;
    utf16 += '\0';
  }
  client->send(utf16, true);
  EXPECT_EQ(parse(client->next())["Response"]["n"], 3);
}

// Pushes and replies leave as they are written: without this a push waits
// for the client's delayed acknowledgement of the one before, some 40 ms.
TEST_F(WsServerTest, TheServersEndOfAConnectionSendsWithoutDelay) {
  auto client = admitted_client();
  // The server runs in this same process, so its socket can be found by the client's address and
  // port and asked for its options directly.
  const auto ends = test::server_ends_of(
      {boost::asio::ip::make_address(client->local_address()), client->local_port()});
  ASSERT_EQ(ends.size(), 1u);
  int noDelay = 0;
  socklen_t length = sizeof noDelay;
  ASSERT_EQ(::getsockopt(ends[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
  EXPECT_NE(noDelay, 0);
}

TEST_F(WsServerTest, MessagesOfOneClientAreHandledInOrderWithAPause) {
  auto client = admitted_client();
  auto start = std::chrono::steady_clock::now();
  client->send(R"({"Request": "getResults"})");
  client->send(R"({"Request": "getResults"})");
  client->send(R"({"Request": "getResults"})");
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(parse(client->next())["Response"]["n"], n);
  // With a 50 ms pause between messages, the third reply cannot come before 100 ms. There is no
  // upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);  // two pauses at least
}

TEST_F(WsServerTest, SignInWhereTheAddressRequiresIt) {
  const std::string token = server_.tokens.generate_token();
  const std::string port = std::to_string(server_.port());
  struct Case {
    const char* name;
    std::string cookie;
    std::string origin;
    std::optional<std::string> first;  // first message, if any
    bool bareTokenFirst;               // a login reply comes before the greeting
    bool admitted;
    std::optional<std::string> refusal;  // the one message before the end
  };
  const Case cases[] = {
      {"cookie", "theme=dark; token=" + token, "", std::nullopt, false, true, std::nullopt},
      {"cookie from the web front", "token=" + token, "http://127.0.0.1", std::nullopt, false, true, std::nullopt},
      {"cookie from another site", "token=" + token, "http://evil.example", std::nullopt, false, false, std::nullopt},
      {"cookie from another port", "token=" + token, "http://127.0.0.1:" + port, std::nullopt, false, false,
       std::nullopt},
      {"other cookies only", "theme=dark", "", std::nullopt, false, false, std::nullopt},
      {"token message", "", "", token, false, true, std::nullopt},
      {"login", "", "", R"({"Request": "login", "Params": {"password": "secret"}})", true, true, std::nullopt},
      {"wrong password", "", "", R"({"Request": "login", "Params": {"password": "nope"}})", false, false,
       std::nullopt},
      {"other request first", "", "", R"({"Request": "getResults"})", false, false, std::nullopt},
      {"plain text", "", "", "hello", false, false, R"({"Request": "tokenInvalid", "Status": "ok"})"},
      {"JSON without Request", "", "", R"({"a": 1})", false, false, R"({"Request": "tokenInvalid", "Status": "ok"})"},
      {"unknown token", "", "", std::string(64, 'a'), false, false, R"({"Request": "tokenInvalid", "Status": "ok"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClientOptions options;
    options.bindAddress = "127.0.0.2";
    options.cookie = c.cookie;
    options.origin = c.origin;
    WsTestClient client(server_.port(), options);
    if (c.first) client.send(*c.first);
    if (c.bareTokenFirst) {
      auto issued = client.next();
      ASSERT_TRUE(issued);
      // A login is answered with the bare token, 64 characters and no JSON around it; the greeting
      // follows as a separate message.
      EXPECT_EQ(issued->size(), 64u);
      EXPECT_TRUE(server_.tokens.validate_token(*issued));
    }
    if (c.admitted) {
      EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
      // The request carries no token of its own, so an "ok" shows that the connection itself is
      // signed in.
      EXPECT_EQ(ask(client, {{"Request", "secure"}})["Status"], "ok");
    } else {
      if (c.refusal) {
        EXPECT_EQ(client.next(), c.refusal);
      }
      // Two seconds outlast the 800 ms sign-in deadline, which covers the refused cases that send
      // no message at all.
      EXPECT_EQ(client.next(2s), std::nullopt);  // nothing else, then the end
      EXPECT_NE(client.wait_closed(), -1);
    }
  }
  EXPECT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 0; }));
}

TEST_F(WsServerTest, AdmissionDependsOnTheAddress) {
  // 127.0.0.1 is admitted at once; 127.0.0.2 waits for its sign-in.
  WsTestClient local(server_.port());
  EXPECT_EQ(parse(local.next())["Request"], "checkUpdate");

  WsClientOptions other;
  other.bindAddress = "127.0.0.2";
  WsTestClient remote(server_.port(), other);
  // 300 ms of silence is well within the 800 ms deadline, so the connection is still there to take
  // the token sent next.
  EXPECT_EQ(remote.next(300ms), std::nullopt);
  remote.send(server_.tokens.generate_token());
  EXPECT_EQ(parse(remote.next())["Request"], "checkUpdate");

  // Silence past the sign-in deadline ends the connection.
  WsTestClient silent(server_.port(), other);
  // 1008 is the WebSocket close code for a policy violation.
  EXPECT_EQ(silent.wait_closed(5s), 1008);
}

TEST_F(WsServerTest, PagesOfOtherSitesMustSignInWhateverTheirAddress) {
  const std::string token = server_.tokens.generate_token();
  struct Case {
    const char* name;
    const char* bind;
    std::string origin;
    std::string cookie;
    bool admittedAtOnce;
  };
  const Case cases[] = {
      {"the unit's own page on loopback", "127.0.0.1", "http://127.0.0.1", "", true},
      {"no page on loopback", "127.0.0.1", "", "", true},
      {"another port's page on loopback", "127.0.0.1", "http://127.0.0.1:8080", "", false},
      {"a null origin on loopback", "127.0.0.1", "null", "", false},
      {"a rebinding name on loopback", "127.0.0.1", "http://evil.example", "token=" + token, false},
      {"another site with the cookie", "127.0.0.1", "https://evil.example", "token=" + token, false},
      {"an address beside loopback", "127.0.0.15", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClientOptions options;
    options.bindAddress = c.bind;
    options.origin = c.origin;
    options.cookie = c.cookie;
    WsTestClient client(server_.port(), options);
    if (c.admittedAtOnce) {
      EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
      continue;
    }
    // Anything but a sign-in ends the connection without a greeting.
    client.send(R"({"Request": "getResults"})");
    EXPECT_EQ(client.next(2s), std::nullopt);
    EXPECT_NE(client.wait_closed(), -1);
  }
  // Signed in like any remote caller, another site's page is served.
  WsClientOptions options;
  options.origin = "https://evil.example";
  WsTestClient signedIn(server_.port(), options);
  // A browser attaches the cookie whichever page opens the connection, so the cookie does not
  // count for another origin. A token sent as a message must be known to the page itself, and that
  // is accepted.
  signedIn.send(token);
  EXPECT_EQ(parse(signedIn.next())["Request"], "checkUpdate");
  EXPECT_EQ(ask(signedIn, {{"Request", "secure"}})["Status"], "ok");
}

class WsFrontOnFallbackPortTest : public WsServerTest {
 protected:
  static WsServerOptions options() {
    WsServerOptions o = fast_options();
    o.clients.own_origins = [] { return OwnWebOrigins{{3000}, UnitNames()}; };
    return o;
  }
  // options() is static because it runs before the base class, and so before any part of this
  // object, is built.
  WsFrontOnFallbackPortTest() : WsServerTest(options()) {}
};

TEST_F(WsFrontOnFallbackPortTest, TheCookieCountsFromTheFrontsActualPort) {
  const std::string token = server_.tokens.generate_token();
  for (const auto& [origin, admitted] :
       std::vector<std::pair<std::string, bool>>{{"http://localhost:3000", true},
                                                 {"http://127.0.0.1:3000", true},
                                                 {"http://127.0.0.1", false},
                                                 {"http://evil.example:3000", false}}) {
    SCOPED_TRACE(origin);
    WsClientOptions options;
    options.bindAddress = "127.0.0.2";
    options.origin = origin;
    options.cookie = "token=" + token;
    WsTestClient client(server_.port(), options);
    if (admitted) {
      EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
    } else {
      EXPECT_EQ(client.next(300ms), std::nullopt);
      EXPECT_NE(client.wait_closed(), -1);
    }
  }
}

TEST_F(WsServerTest, TheTwentyFirstClientIsRefused) {
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (int i = 0; i < 19; ++i) clients.push_back(admitted_client());
  // One still signing in does not take an admitted client's place.
  WsClientOptions other;
  other.bindAddress = "127.0.0.2";
  WsTestClient signingIn(server_.port(), other);
  // Both counts must be reached before the next client connects: 19 admitted and one signing in
  // make 20 connections. If the one signing in took a place, the twentieth admitted client would
  // be turned away.
  ASSERT_TRUE(test::eventually(
      [&] { return server_.tamsa->connectedClientsCount() == 19 && server_.tamsa->signingInCount() == 1; }));
  clients.push_back(admitted_client());
  ASSERT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 20; }));

  WsTestClient refused(server_.port());
  // The refused client does get a connection, which is then closed with the normal code 1000 and a
  // reason it can show.
  EXPECT_EQ(refused.wait_closed(), 1000);
  EXPECT_EQ(refused.close_reason(), "Server is full");

  // Destroying the client object ends its connection. The place is free only once the server has
  // noticed, hence the wait before the next one tries.
  clients.pop_back();
  ASSERT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 19; }));
  auto again = admitted_client();
  EXPECT_EQ(ask(*again, {{"Request", "getResults"}})["Status"], "ok");
}

TEST_F(WsServerTest, ASubscriptionPushesEverySecond) {
  auto client = admitted_client();
  Json subscription = {{"Requests", Json::array({{{"Request", "getResults"}, {"token", "abc"}}})},
                       {"Channel", "live"},
                       {"label", "kept"},
                       {"password", "never saved"}};
  Json reply = ask(*client, subscription);
  EXPECT_EQ(to_reply_text(reply),
            R"({"Channel": "live", "Status": "ok", "Response": {"message": "Configuration applied successfully"}})");
  // No "Interval" is given, so the request runs once a second. 5.3 seconds hold about five pushes,
  // and one more or less is allowed for timing.
  auto pushes = client->collect(5300ms);
  EXPECT_GE(pushes.size(), 4u);
  EXPECT_LE(pushes.size(), 6u);
  for (const auto& push : pushes) EXPECT_EQ(Json::parse(push)["Request"], "getResults");

  // Saved as received, without "Channel" and without credentials.
  Json saved = server_.store.get();
  ASSERT_TRUE(saved.contains("live"));
  // Credentials are removed at both levels, "password" beside the requests and "token" inside one,
  // while the unknown key "label" is kept.
  EXPECT_EQ(saved["live"], (Json{{"Requests", Json::array({{{"Request", "getResults"}}})}, {"label", "kept"}}));
}

TEST_F(WsServerTest, AChannelOfOnlyUnknownRequestsIsRefusedAndOneWithSomeKnownRuns) {
  auto client = admitted_client();
  Json unknown = Json::array();
  // 32 unknown names, of which the refusal spells out the first eight and counts the rest: 32 - 8
  // = 24.
  for (int i = 0; i < 32; ++i) unknown.push_back({{"Request", "nope" + std::to_string(i)}, {"Interval", 10}});
  Json reply = ask(*client, {{"Requests", unknown}, {"Channel", "flood"}});
  EXPECT_EQ(to_reply_text(reply),
            R"({"Channel": "flood", "Status": "error", "StatusMessage": "None of the channel's requests is known: )"
            R"(\"nope0\", \"nope1\", \"nope2\", \"nope3\", \"nope4\", \"nope5\", \"nope6\", \"nope7\" and 24 more"})");
  EXPECT_FALSE(server_.store.get().contains("flood"));
  EXPECT_TRUE(client->collect(300ms).empty());
  // Entries without a name, which never run, do not make it known.
  reply = ask(*client, {{"Requests", Json::array({1, {{"Request", 5}}, {{"Request", "nope\n"}}})}, {"Channel", "flood"}});
  // Of the three entries, the number and the one whose "Request" is not a string go unnamed. The
  // third name is quoted with its newline escaped, so the message stays on one line.
  EXPECT_EQ(reply["StatusMessage"], "None of the channel's requests is known: \"nope\\n\"");

  // One known request among unknown ones: the channel runs, and the
  // unknown ones' failures are counted in the log rather than written each time.
  Json mixed = unknown;
  mixed.back() = {{"Request", "getResults"}, {"Interval", 100}};
  reply = ask(*client, {{"Requests", mixed}, {"Channel", "flood"}});
  EXPECT_EQ(reply["Status"], "ok") << reply.dump();
  // Two rounds of all 32 entries make 64 messages. The known request, every 100 ms, yields about
  // 15 in this time, so most of these are the unknown ones' errors: they reach the client even
  // when the log leaves them out.
  EXPECT_GE(client->collect(1500ms).size(), 2u * 32u);
  std::size_t written = 0;
  for (const auto& line : server_.env.log.texts(LoggerClass::Level::Error)) {
    // Counts the log lines that begin with "Unknown command". Dozens of failed runs leave just
    // three of them.
    written += line.rfind("Unknown command", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(written, 3u) << server_.env.log.all().substr(0, 3000);
}

TEST_F(WsServerTest, ASecondSubscriptionMovesTheClient) {
  auto a = admitted_client();
  auto b = admitted_client();
  ask(*a, {{"Requests", Json::array({{{"Request", "getResults"}, {"Interval", 200}}})}});
  ask(*b, {{"Requests", Json::array({{{"Request", "checkUpdate"}, {"Interval", 200}}})}, {"Channel", "other"}});
  // `b` already gets a push every 200 ms and one may overtake the reply, so this uses subscribe()
  // and not ask().
  Json moved =
      subscribe(*b, {{"Requests", Json::array({{{"Request", "getResults"}, {"Interval", 200}}})}, {"Channel", "main"}});
  ASSERT_EQ(moved["Channel"], "main");
  ASSERT_EQ(moved["Status"], "ok");
  // Once the move is answered, every push the client gets is of its new channel.
  auto first = b->next();
  ASSERT_TRUE(first.has_value());
  std::vector<std::string> pushes = b->collect(1000ms);
  pushes.insert(pushes.begin(), *first);
  // The old channel pushes checkUpdate and the new one getResults, so a single checkUpdate here
  // would mean that the client is still in its old channel.
  for (const auto& push : pushes) EXPECT_EQ(Json::parse(push)["Request"], "getResults");
  // The channel remains saved although its only client has moved away.
  EXPECT_TRUE(server_.store.get().contains("other"));
}

TEST_F(WsServerTest, BroadcastsReachEachSubscriberOnce) {
  auto a = admitted_client();
  auto b = admitted_client();
  auto never = admitted_client();
  // A channel without requests pushes nothing by itself, so whatever arrives later comes from the
  // broadcasts.
  ask(*a, {{"Requests", Json::array()}, {"Channel", "one"}});
  ask(*b, {{"Requests", Json::array()}, {"Channel", "two"}});
  // `a` in two channels at once.
  server_.tamsa->subscribe("two", server_.connection_of(a->local_port()));
  server_.tamsa->reload_ui();
  server_.tamsa->send_token_invalid();
  server_.tamsa->sendAll(Json("plain text"));
  // sendAll takes a JSON string and sends its text without quotes, as the last expected message
  // shows; an array is refused with an exception.
  EXPECT_THROW(server_.tamsa->sendAll(Json::array({1})), std::invalid_argument);
  const std::vector<std::string> expected = {R"({"Request": "reloadUI", "Status": "ok"})",
                                             R"({"Request": "tokenInvalid", "Status": "ok"})", "plain text"};
  // Comparing the whole list proves that nothing came twice, although `a` is in both channels.
  EXPECT_EQ(a->collect(500ms), expected);
  EXPECT_EQ(b->collect(100ms), expected);
  // A connected client that is in no channel gets no broadcast.
  EXPECT_TRUE(never->collect(100ms).empty());

  server_.tamsa->sendToChannel(R"({"x": 1})", "one");
  EXPECT_EQ(a->next(), std::optional<std::string>(R"({"x": 1})"));
  EXPECT_EQ(b->next(200ms), std::nullopt);
}

TEST_F(WsServerTest, AClientThatStopsReadingDoesNotDelayTheOthers) {
  auto stuck = stuck_client_of("big");
  ASSERT_TRUE(stuck);

  auto a = admitted_client();
  auto b = admitted_client();
  ask(*a, {{"Requests", Json::array({{{"Request", "big"}, {"Interval", 100}}})}, {"Channel", "big"}});
  server_.tamsa->subscribe("big", server_.connection_of(b->local_port()));
  // 200 kB every 100 ms: the stuck client's buffers are full after the
  // first push, while the others keep getting them.
  EXPECT_TRUE(receives(*a, 8));
  EXPECT_TRUE(receives(*b, 8));
  // And the stuck one is dropped in the end.
  EXPECT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 2; }));
}

// The pushes waiting for a client that stopped reading count against the
// door's budget: it is dropped once they would pass it, and what it held is
// given back, while the clients that read go on getting theirs.
class WsBudgetTest : public WsServerTest {
 protected:
  static WsServerOptions with_budget(std::shared_ptr<MemoryBudget> budget) {
    WsServerOptions options = fast_options();
    options.limits.memory = std::move(budget);
    return options;
  }
  // The base class is built before the members of this one, so a budget handed to it has to exist
  // already. That is why budget_ is static and made in SetUpTestSuite, which runs before the first
  // fixture object.
  WsBudgetTest() : WsServerTest(with_budget(budget_)) {}
  static inline std::shared_ptr<MemoryBudget> budget_;
  static void SetUpTestSuite() { budget_ = std::make_shared<MemoryBudget>(2u << 20, "WebSocket"); }
};

TEST_F(WsBudgetTest, AStuckReadersPushesStopAtTheDoorsBudget) {
  // The stuck client has to come first, because stuck_client_of() expects it to be the server's
  // only one.
  auto stuck = stuck_client_of("big");
  ASSERT_TRUE(stuck);
  auto a = admitted_client();
  ask(*a, {{"Requests", Json::array({{{"Request", "big"}, {"Interval", 100}}})}, {"Channel", "big"}});
  // 200 kB every 100 ms: 2 MiB are full after about ten pushes, long before
  // the client's own bound of 256 messages.
  EXPECT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 1; }, 10s));
  EXPECT_TRUE(receives(*a, 8));
  // The peak may reach 2 MiB but not pass it: a push that would go over is not booked first and
  // taken back later.
  EXPECT_LE(budget_->peak(), std::size_t{2u << 20});
  EXPECT_LT(budget_->held(), std::size_t{1u << 20}) << "the dropped client's pushes are given back";
}

TEST_F(WsServerTest, ABlockingActionHoldsUpNobodyElse) {
  auto a = admitted_client();
  auto b = admitted_client();
  // Sent without ask(), which would wait for a reply that cannot come until the gate is opened
  // below.
  a->send(R"({"Request": "slow"})");
  // Waits until the action has really begun; otherwise the reply to `b` would not show that a
  // blocked action leaves the others alone.
  ASSERT_TRUE(server_.slowGate.wait_for([&] { return server_.slowStarted == 1; }));
  EXPECT_EQ(ask(*b, {{"Request", "getResults"}})["Status"], "ok");
  EXPECT_EQ(a->next(0ms), std::nullopt);  // still running
  server_.open_slow_gate();
  EXPECT_EQ(parse(a->next())["Response"], "slept");
  // The slow client answered its pings all along.
  EXPECT_EQ(ask(*a, {{"Request", "getResults"}})["Status"], "ok");
}

TEST_F(WsServerTest, StreamedFileRepliesComeAsBinaryChunks) {
  auto client = admitted_client();
  client->send(R"({"Request": "download"})");
  EXPECT_EQ(client->next(), std::optional<std::string>("chunk0"));
  EXPECT_EQ(client->next(), std::optional<std::string>("chunk1"));
  EXPECT_EQ(client->next(), std::optional<std::string>("chunk2"));
  EXPECT_EQ(client->next(300ms), std::nullopt);  // no JSON reply follows
  // The connection goes back to ordinary JSON replies after the chunks.
  EXPECT_EQ(ask(*client, {{"Request", "getResults"}})["Status"], "ok");
}

TEST_F(WsServerTest, RestartClosesClientsWithGoingAway) {
  auto client = admitted_client();
  server_.server->restart();
  // 1001 is the close code for "going away", which tells a client that the server is leaving and
  // not that it did something wrong.
  EXPECT_EQ(client->wait_closed(), 1001);
  server_.wait_listening();
  EXPECT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 0; }));
  auto next = admitted_client();
  EXPECT_EQ(ask(*next, {{"Request", "getResults"}})["Status"], "ok");

  // A changed port applies at the next restart; a stop leaves no port.
  int newPort = test::free_tcp_port();
  server_.wantedPort = newPort;
  server_.server->restart();
  EXPECT_EQ(next->wait_closed(), 1001);
  // Both conditions are needed: listening() alone does not tell the new port from the old one.
  ASSERT_TRUE(test::eventually([&] { return server_.port() == newPort && server_.server->listening(); }));
  server_.server->stop();
  ASSERT_TRUE(test::eventually([&] { return !server_.server->port().has_value(); }));
  server_.server->stop();  // nothing to do
  server_.server->restart();
  server_.wait_listening();
  auto last = admitted_client();
  EXPECT_EQ(ask(*last, {{"Request", "getResults"}})["Status"], "ok");
}

TEST_F(WsServerTest, AClientThatDoesNotAnswerPingsIsDropped) {
  WsClientOptions options;
  options.read = false;  // never reads, so never answers a ping
  WsTestClient mute(server_.port(), options);
  // The count is also 0 before the client arrives, so the test must first see it reach 1. Only
  // then does a 0 mean that the client was dropped, which takes roughly the 300 ms ping interval
  // plus the 300 ms timeout.
  ASSERT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 1; }));
  EXPECT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 0; }));
}

TEST_F(WsServerTest, DeletingAChannelStopsItsPushesAndKeepsTheClients) {
  auto client = admitted_client();
  ask(*client, {{"Requests", Json::array({{{"Request", "getResults"}, {"Interval", 100}}})}, {"Channel", "gone"}});
  // A first push proves that the channel is running before it is deleted.
  ASSERT_TRUE(client->next());
  server_.tamsa->deleteChannel("gone");
  EXPECT_FALSE(server_.store.get().contains("gone"));
  client->collect(300ms);  // pushes already under way
  // At one push per 100 ms, a channel still running would show up about five times in this wait.
  EXPECT_TRUE(client->collect(500ms).empty());
  EXPECT_EQ(ask(*client, {{"Request", "getResults"}})["Status"], "ok");
  EXPECT_THROW(server_.tamsa->deleteChannel("gone"), std::out_of_range);
  // "version" is a key that the saved data may hold beside the channels; it is not a channel and
  // cannot be deleted as one.
  EXPECT_THROW(server_.tamsa->deleteChannel("version"), std::out_of_range);
}

TEST_F(WsServerTest, LogLinesNeverShowCredentials) {
  using Level = LoggerClass::Level;
  auto& log = server_.env.log;
  const std::string token = server_.tokens.generate_token();
  {
    auto client = admitted_client();
    // The secrets sit at different depths: at the top level, inside "Params", and in the next
    // message inside an entry of "Requests". Hiding top-level keys alone would not pass.
    ask(*client, {{"Request", "getResults"}, {"token", "SECRET-1"}, {"Params", {{"newPassword", "SECRET-2"}}}});
    ask(*client, {{"Requests", Json::array({{{"Request", "getResults"}, {"token", "SECRET-3"}}})}, {"Channel", "c"}});
    client->send("{broken");
    client->close(1000);
    // A client's close with 1000 is logged as an error, while the 1001 below is logged as plain
    // information.
    EXPECT_TRUE(test::eventually([&] { return log.has_prefix(Level::Error, "WebSocket closed: 1000 - "); }));
  }
  {
    auto client = admitted_client();
    client->close(1001);
    EXPECT_TRUE(test::eventually([&] { return log.has_prefix(Level::Info, "WebSocket closed: Going Away (1001)"); }));
  }
  {
    WsClientOptions options;
    options.bindAddress = "127.0.0.2";
    options.cookie = "token=" + token;
    WsTestClient client(server_.port(), options);
    EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
  }
  {
    WsClientOptions options;
    options.bindAddress = "127.0.0.2";
    WsTestClient client(server_.port(), options);
    client.send(R"({"Request": "login", "Params": {"password": "secret"}})");
    auto issued = client.next();
    ASSERT_TRUE(issued);
    EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
    // The issued token has now passed through the log's reach twice, in the login's reply and in
    // this request.
    ask(client, {{"Request", "getResults"}, {"token", *issued}});
    EXPECT_EQ(log.all().find(*issued), std::string::npos);
  }
  // These lines must exist, or the search for secrets below would also pass on a log that had
  // recorded nothing.
  EXPECT_TRUE(log.has_prefix(Level::Info, "Received from client: "));
  EXPECT_TRUE(log.has_prefix(Level::Error, "Invalid JSON received: "));
  EXPECT_TRUE(log.has_prefix(Level::Info, "WS auth: cookie_present=True, token_valid=True"));
  const std::string all = log.all();
  // The password is searched for with its quotes, as it stands in the JSON, so that the ordinary
  // word in some other line does not count.
  for (const std::string& secret : {std::string("SECRET-1"), std::string("SECRET-2"), std::string("SECRET-3"),
                                    std::string("\"secret\""), token}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// Access decided as over HTTP: caller class and sign-in.
class WsAccessTest : public WsServerTest {
 protected:
  static WsServerOptions hotspot() {
    WsServerOptions options = fast_options();
    options.classes = {{"127.0.0.1", "hotspot"}};
    return options;
  }
  WsAccessTest() : WsServerTest(hotspot()) {}
};

TEST_F(WsAccessTest, TheAccessTableHoldsOverWebSocket) {
  auto client = admitted_client();  // exempt from sign-in by its address
  const std::string token = server_.tokens.generate_token();
  struct Case {
    Json request;
    const char* status;
    const char* message;
  };
  // The cases run in order over one connection. A token in a request counts for that request
  // alone: "secure" succeeds with one, and the next case, without a token, is refused again.
  const Case cases[] = {
      {{{"Request", "getResults"}}, "ok", nullptr},
      {{{"Request", "checkUpdate"}}, "ok", nullptr},
      {{{"Request", "secure"}}, "error", "Invalid or missing token"},
      {{{"Request", "secure"}, {"token", "wrong"}}, "error", "Invalid or missing token"},
      {{{"Request", "secure"}, {"token", token}}, "ok", nullptr},
      {{{"Request", "subscribeChannel"}}, "error", "Invalid or missing token"},
      {{{"Request", "subscribeChannel"}, {"token", token}}, "ok", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json reply = ask(*client, c.request);
    EXPECT_EQ(reply["Status"], c.status);
    if (c.message) {
      EXPECT_EQ(reply["StatusMessage"], c.message);
    }
  }
  // A subscription is judged when it is made, with the subscriber's rights.
  Json refused = ask(*client, {{"Requests", Json::array({{{"Request", "secure"}}})}, {"Channel", "s"}});
  EXPECT_EQ(to_reply_text(refused), R"({"Channel": "s", "Status": "error", "StatusMessage": "Invalid or missing token"})");
  // A refused subscription leaves no trace, neither in the saved channels nor in the running ones.
  EXPECT_FALSE(server_.store.get().contains("s"));
  EXPECT_FALSE(server_.tamsa->hasChannelEntry("s"));

  // The token inside the entry is what makes the difference to the refused subscription above.
  Json allowed = ask(*client, {{"Requests", Json::array({{{"Request", "secure"}, {"token", token}, {"Interval", 100}}})},
                               {"Channel", "s"}});
  EXPECT_EQ(allowed["Status"], "ok");
  // Its runs need no caller, and the token was not kept.
  EXPECT_EQ(parse(client->next())["Response"]["secret"], 42);
  EXPECT_EQ(server_.store.get()["s"]["Requests"][0].contains("token"), false);
}

TEST_F(WsAccessTest, ASignInEndsWithItsToken) {
  WsClientOptions options;
  options.bindAddress = "127.0.0.2";
  WsTestClient client(server_.port(), options);
  const std::string token = server_.tokens.generate_token();
  client.send(token);
  EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
  EXPECT_EQ(ask(client, {{"Request", "secure"}})["Status"], "ok");
  server_.tokens.remove_token(token);  // logged out elsewhere
  // The connection remembers its token and has it checked again for each request, so removing the
  // token takes the rights away while the connection stays open.
  EXPECT_EQ(ask(client, {{"Request", "secure"}})["StatusMessage"], "Invalid or missing token");
}

TEST_F(WsAccessTest, APasswordChangeClosesTheConnectionsOfRevokedTokens) {
  WsClientOptions options;
  options.bindAddress = "127.0.0.2";
  WsTestClient revoked(server_.port(), options);
  revoked.send(server_.tokens.generate_token());
  EXPECT_EQ(parse(revoked.next())["Request"], "checkUpdate");
  auto exempt = admitted_client();  // signed in by its address, not a token
  // The change: every token ends, one fresh token is the only one; a client
  // that signs in with it afterwards stays.
  const std::string fresh = server_.tokens.replace_all_with_new_token();
  WsTestClient kept(server_.port(), options);
  kept.send(fresh);
  EXPECT_EQ(parse(kept.next())["Request"], "checkUpdate");
  // Closes the connections whose sign-in token is no longer valid. `exempt` has no token that
  // could have ended and `kept` holds the fresh one, so both stay.
  server_.tamsa->send_token_invalid();
  EXPECT_EQ(revoked.wait_closed(), 1008);
  EXPECT_EQ(revoked.close_reason(), "tokenInvalid");
  // Asks for checkUpdate and not "secure", because the class of this address may not use "secure"
  // without a token.
  EXPECT_EQ(ask(*exempt, {{"Request", "checkUpdate"}})["Status"], "ok");
  EXPECT_EQ(ask(kept, {{"Request", "secure"}})["Status"], "ok");
}

class WsRestoreTest : public WsServerTest {
 protected:
  static WsServerOptions saved() {
    WsServerOptions options = fast_options();
    // "bad" has requests that are not an array, "worse" is not an object, and "version" is a plain
    // value beside the channels. "UI" is valid though empty, so it is restored without any
    // schedule of its own.
    options.savedChannels = Json::parse(R"({
      "main": {"Requests": [{"Request": "getResults", "Interval": 100, "token": "old"}]},
      "bad": {"Requests": 5},
      "worse": "text",
      "UI": {"Requests": []},
      "version": "1.0.0"})");
    return options;
  }
  WsRestoreTest() : WsServerTest(saved()) {}
};

TEST_F(WsRestoreTest, SavedChannelsAreRestoredAndBrokenOnesSkipped) {
  EXPECT_EQ(server_.tamsa->channelSchedules("main").size(), 1u);
  EXPECT_TRUE(server_.tamsa->hasChannelEntry("UI"));
  EXPECT_FALSE(server_.tamsa->hasChannelEntry("bad"));
  EXPECT_FALSE(server_.tamsa->hasChannelEntry("worse"));
  EXPECT_FALSE(server_.tamsa->hasChannelEntry("version"));
  // Restoring also cleans the store: the saved "token" is gone from it, not just from the running
  // channel.
  EXPECT_FALSE(server_.store.get()["main"]["Requests"][0].contains("token"));

  // The channel actions come after every action the table had.
  auto actions = server_.dispatcher->Actions()->actions();
  // Must end the test when it fails, since size() - 3 below would wrap round on a shorter list.
  ASSERT_GE(actions.size(), 3u);
  EXPECT_EQ(actions[actions.size() - 3]->name, "subscribeChannel");
  EXPECT_EQ(actions[actions.size() - 2]->name, "getChannelList");
  EXPECT_EQ(actions[actions.size() - 1]->name, "deleteChannel");

  auto client = admitted_client();
  // Joins through the server's object and not by a message, which would have to send a definition
  // of the channel and so replace the saved one under test.
  server_.tamsa->subscribe("main", server_.connection_of(client->local_port()));
  EXPECT_EQ(parse(client->next())["Request"], "getResults");
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// A long stop grace beside the short one of a move, and pings slow enough
// that a mute client stays until the server drops it.
WsServerOptions long_stop_grace() {
  WsServerOptions options;
  options.stopGrace = std::chrono::seconds(120);
  options.moveGrace = std::chrono::seconds(1);
  options.limits.ping_interval = std::chrono::seconds(600);
  options.limits.ping_timeout = std::chrono::seconds(600);
  return options;
}

class WsServerMoveTest : public WsServerTest {
 protected:
  WsServerMoveTest() : WsServerTest(long_stop_grace()) {}
};

TEST_F(WsServerMoveTest, AMoveDropsAClientThatNeverAnswersTheCloseAfterTheShortGrace) {
  WsClientOptions options;
  options.read = false;  // never answers the closing handshake
  WsTestClient mute(server_.port(), options);
  ASSERT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 1; }));
  const int old_port = server_.port();
  const int moved = test::free_tcp_port();
  server_.wantedPort = moved;
  // Waited for: returns once the new port listens, well before the stop grace.
  std::atomic<bool> done{false};
  // The blocking call runs on a thread of its own so that the test can put a time limit on it.
  std::thread mover([&] {
    EXPECT_TRUE(server_.server->restart_and_wait());
    done = true;
  });
  // 30 seconds lie between the move's grace of 1 second and the stop's 120, so the wait succeeds
  // when the move uses its own.
  EXPECT_TRUE(test::eventually([&] { return done.load(); }, std::chrono::seconds(30)));
  mover.join();
  EXPECT_EQ(server_.port(), moved);
  // Checked without polling: once restart_and_wait() has returned, the old clients must already be
  // gone.
  EXPECT_EQ(server_.tamsa->connectedClientsCount(), 0u);
  EXPECT_NE(server_.port(), old_port);
}

TEST_F(WsServerMoveTest, AStopAskedDuringAMoveIsTheLastWord) {
  WsClientOptions options;
  options.read = false;  // the move waits its grace for this one
  WsTestClient mute(server_.port(), options);
  // The mute client has to be connected first; without it the move would have nothing to wait for
  // and could be over before the stop is asked.
  ASSERT_TRUE(test::eventually([&] { return server_.tamsa->connectedClientsCount() == 1; }));
  server_.wantedPort = test::free_tcp_port();
  // restart() returns without waiting for the move, so the stop on the next line is asked while
  // the move is still held up by the mute client.
  server_.server->restart();
  server_.server->stop();
  // The stop waits for the move to end, then closes what the move opened.
  std::thread stopper([&] { server_.server->stop_and_wait(); });
  stopper.join();
  EXPECT_FALSE(server_.server->listening());
  EXPECT_FALSE(server_.server->port().has_value());
  // The move was heading for this port, so finding it free shows that no listener opened by the
  // move was left behind.
  EXPECT_TRUE(is_port_free(server_.wantedPort.load()));
}

}  // namespace
}  // namespace quillon
