// Hostile WebSocket peers: messages that cannot be read, silent connections,
// oversized channels and slow channel requests never take the server from
// anyone else.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

#include "support/RawWsClient.h"
#include "support/WsTestClient.h"
#include "UserInterface/WsTestServer.h"
#include "support/Descriptors.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using Level = LoggerClass::Level;
using test::parse;
using test::WsClientOptions;
using test::WsServerOptions;
using test::WsTestClient;
using test::WsTestServer;

WsServerOptions options_with(const std::function<void(WsServerOptions&)>& change = {}) {
  WsServerOptions options;
  options.clients.message_pause = 20ms;
  options.clients.admission.unfinishedDeadline = 30s;  // silent callers stay until the test ends
  options.limits.ping_interval = 2s;
  options.limits.ping_timeout = 2s;
  if (change) change(options);
  return options;
}

std::unique_ptr<WsTestClient> admitted(WsTestServer& server, WsClientOptions options = {}) {
  auto client = std::make_unique<WsTestClient>(server.port(), options);
  auto greeting = parse(client->next());
  EXPECT_EQ(greeting["Request"], "checkUpdate");
  return client;
}

int results_of(WsTestClient& client) {
  client.send(R"({"Request": "getResults"})");
  Json reply = parse(client.next());
  return reply["Response"]["n"].is_number() ? reply["Response"]["n"].get<int>() : -1;
}

const std::string kDeep = std::string(70000, '[') + std::string(70000, ']');

TEST(WsHostilePeers, UnreadableMessagesAreParseFailuresAndTheConnectionGoesOn) {
  WsTestServer server(options_with());
  auto client = admitted(server);
  std::string manyLists = R"({"Request": "getResults", "x": [)";
  for (int i = 0; i < 65537; ++i) manyLists += i ? ", []" : "[]";
  manyLists += "]}";
  struct Case {
    const char* label;
    std::string message;
    bool binary;
    const char* logged;  // after "Invalid JSON received: "
    bool answered;       // past a bound: the wrong-format reply names it; not JSON: no reply
  } cases[] = {
      {"nested past the bound", R"({"Request": "getResults", "x": )" + kDeep + "}", false,
       "at byte 95: nesting deeper than 64 levels", true},
      {"more objects and lists than the bound", manyLists, false, "at byte 262169: more than 65536 objects and lists",
       true},
      {"number beyond a double", R"({"Request": "getResults", "x": 1e999})", false, "number out of range", false},
      {"number beyond a double, at depth", R"({"Requests": [{"Request": "getResults", "Interval": 621e308}]})", false,
       "number out of range", false},
      {"password in broken JSON", R"({"Request":"login","Params":{"password":"hunter2}})", false,
       "at byte 51: syntax error", false},
      {"broken UTF-16", std::string("{\0\"", 3), true, "undecodable text encoding", false},
      // One reading of a message: what follows a NUL byte is not cut off.
      {"a NUL byte between two requests", std::string("{\"Request\": \"getResults\"}\0{\"Request\": \"stall\"}", 46),
       false, "at byte 26: syntax error", false},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.env.log.clear();
    client->send(c.message, c.binary);
    if (c.answered) {
      EXPECT_EQ(parse(client->next()),
                (Json{{"error", "Wrong message format"}, {"reason", c.logged}}));
    }
    EXPECT_EQ(results_of(*client), ++expected);  // the next request answered
    EXPECT_TRUE(server.env.log.has_prefix(Level::Error, std::string("Invalid JSON received: ") + c.logged))
        << server.env.log.all().substr(0, 2000);
    EXPECT_EQ(server.env.log.all().find("hunter2"), std::string::npos);
  }
  // A NUL written as an escape is a character like any other.
  client->send(R"({"Request": "getResults", "x": "a\u0000b"})");
  EXPECT_EQ(parse(client->next())["Response"]["n"], ++expected);
}

TEST(WsHostilePeers, AnUnreadableFirstMessageEndsOnlyThatConnection) {
  WsTestServer server(options_with());
  // Nested past the bound, yet within the size of a sign-in message.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  for (const std::string& first : {R"({"Request": "login", "x": )" + deep + "}",
                                   std::string(R"({"Request": "login", "x": 1e999})")}) {
    WsClientOptions remote;
    remote.bindAddress = "127.0.0.2";
    WsTestClient client(server.port(), remote);
    client.send(first);
    EXPECT_EQ(client.next(), std::optional<std::string>(R"({"Request": "tokenInvalid", "Status": "ok"})"));
    EXPECT_GT(client.wait_closed(), 0);
  }
  auto local = admitted(server);
  EXPECT_EQ(results_of(*local), 1);
}

TEST(WsHostilePeers, SilentRemoteConnectionsLockNobodyOut) {
  struct Case {
    const char* label;
    int addresses;  // the 20 silent connections spread over this many
  } cases[] = {{"one address", 1}, {"twenty addresses", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WsTestServer server(options_with());
    std::vector<std::unique_ptr<WsTestClient>> silent;
    for (int i = 0; i < 20; ++i) {
      WsClientOptions remote;
      remote.bindAddress = "127.0.2." + std::to_string(1 + i % c.addresses);
      silent.push_back(std::make_unique<WsTestClient>(server.port(), remote));
    }
    // Per address and in all, callers that must sign in have a share; past
    // it the oldest silent one is closed for the newcomer, never refused.
    const std::size_t kept = c.addresses == 1 ? 4u : 16u;
    ASSERT_TRUE(test::eventually([&] { return server.tamsa->signingInCount() == kept; }))
        << server.tamsa->signingInCount() << " signing in";
    std::size_t closed = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
      const bool isClosed = silent[i]->wait_closed(i < 20 - kept ? 5000ms : 50ms) != -1;
      EXPECT_EQ(isClosed, i < 20 - kept) << "connection " << i;
      EXPECT_NE(silent[i]->close_reason(), "Server is full");
      closed += isClosed ? 1 : 0;
    }
    EXPECT_EQ(closed, 20u - kept);
    EXPECT_EQ(server.tamsa->evictedCount(), 20u - kept);

    // The unit's own pages still get in, and are served; so does a remote
    // caller that signs in at once.
    auto local = admitted(server);
    EXPECT_EQ(results_of(*local), 1);
    WsClientOptions remote;
    remote.bindAddress = "127.0.3.1";
    WsTestClient signedIn(server.port(), remote);
    signedIn.send(server.tokens.generate_token());
    EXPECT_EQ(parse(signedIn.next())["Request"], "checkUpdate");
    EXPECT_EQ(server.tamsa->connectedClientsCount(), 2u);
  }
}

TEST(WsHostilePeers, ChannelsBeyondTheirBoundsAreRefusedWithAClearReply) {
  WsTestServer server(options_with([](WsServerOptions& o) {
    o.clients.max_requests_per_channel = 3;
    o.clients.max_channels = 2;
    o.clients.max_channel_file_bytes = 2000;
  }));
  auto client = admitted(server);
  auto requests = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"Request", "getResults"}, {"Interval", 60000}});
    return list;
  };
  struct Case {
    const char* label;
    Json subscription;
    const char* refusal;  // nullptr: applied
  } cases[] = {
      {"too many requests", {{"Channel", "a"}, {"Requests", requests(4)}}, "A channel holds at most 3 requests"},
      {"first channel", {{"Channel", "a"}, {"Requests", requests(3)}}, nullptr},
      {"second channel", {{"Channel", "b"}, {"Requests", requests(1)}}, nullptr},
      {"a third channel", {{"Channel", "c"}, {"Requests", requests(1)}}, "At most 2 channels can be saved"},
      {"a saved channel again", {{"Channel", "b"}, {"Requests", requests(2)}}, nullptr},
      {"a file too big", {{"Channel", "b"}, {"Requests", requests(1)}, {"label", std::string(3000, 'x')}},
       "The saved channels would exceed 2000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json before = server.store.get();
    client->send(to_reply_text(c.subscription));
    Json reply;
    do {
      reply = parse(client->next());  // pushes of channels made before may come first
    } while (reply.is_object() && !reply.contains("Channel"));
    const std::string channel = c.subscription["Channel"];
    EXPECT_EQ(reply["Channel"], channel);
    if (c.refusal) {
      EXPECT_EQ(reply["Status"], "error");
      EXPECT_EQ(reply["StatusMessage"], c.refusal);
      EXPECT_EQ(server.store.get(), before);
    } else {
      EXPECT_EQ(reply["Status"], "ok");
      EXPECT_EQ(server.store.get()[channel]["Requests"].size(), c.subscription["Requests"].size());
    }
  }
  EXPECT_EQ(server.tamsa->channelSchedules("a").size(), 3u);
  EXPECT_FALSE(server.tamsa->hasChannelEntry("c"));
}

TEST(WsHostilePeers, SavedChannelsBeyondTheBoundsAreNotRestored) {
  Json requests = Json::array({{{"Request", "getResults"}, {"Interval", 60000}}});
  Json saved = {{"one", {{"Requests", requests}}},
                {"crowded", {{"Requests", Json::array({requests[0], requests[0], requests[0]})}}},
                {"two", {{"Requests", requests}}},
                {"three", {{"Requests", requests}}}};
  WsTestServer server(options_with([&](WsServerOptions& o) {
    o.clients.max_requests_per_channel = 2;
    o.clients.max_channels = 2;
    o.savedChannels = saved;
  }));
  EXPECT_EQ(server.tamsa->channelSchedules("one").size(), 1u);
  EXPECT_EQ(server.tamsa->channelSchedules("two").size(), 1u);
  EXPECT_FALSE(server.tamsa->hasChannelEntry("crowded"));
  EXPECT_FALSE(server.tamsa->hasChannelEntry("three"));
  EXPECT_TRUE(server.env.log.has_prefix(Level::Error, "Skipping saved WebSocket channel crowded:"));
  EXPECT_TRUE(server.env.log.has_prefix(Level::Error, "Skipping saved WebSocket channel three:"));
}

// An unsigned caller's message is bounded small and read off the loop: while
// callers send their largest sign-in (of a costly shape) and larger ones,
// which are refused unread, a signed-in client's 100 ms channel keeps its
// pushes coming.
TEST(WsHostilePeers, UnsignedCallersLargestMessagesDelayNoPushesAndLargerOnesAreRefused) {
  WsTestServer server(options_with());
  WsClientOptions remote;
  remote.bindAddress = "127.0.3.1";
  WsTestClient listener(server.port(), remote);
  listener.send(server.tokens.generate_token());
  ASSERT_EQ(parse(listener.next())["Request"], "checkUpdate");
  listener.send(R"({"Channel": "fast", "Requests": [{"Request": "getResults", "Interval": 100}]})");
  ASSERT_EQ(parse(listener.next())["Status"], "ok");
  ASSERT_TRUE(listener.next());  // the channel runs

  const std::size_t bound = WsConnectionLimits{}.unadmitted_message_bytes;
  std::string deepLists = "[";
  const std::string deep = std::string(60, '[') + std::string(60, ']');
  while (deepLists.size() + deep.size() + 3 <= bound) deepLists += (deepLists.size() > 1 ? ", " : "") + deep;
  deepLists += "]";
  std::string manyKeys = "{";
  for (int i = 0; manyKeys.size() + 16 <= bound; ++i) manyKeys += (i ? ", \"" : "\"") + std::to_string(100000 + i) + "\": 0";
  manyKeys += "}";
  ASSERT_LE(deepLists.size(), bound);
  ASSERT_LE(manyKeys.size(), bound);
  const std::string oversized(bound + 1, ' ');

  std::atomic<bool> done{false};
  std::atomic<int> refusedUnread{0}, answered{0}, unexpected{0};
  std::thread callers([&] {
    for (int round = 0; !done; ++round) {
      WsClientOptions caller;
      caller.bindAddress = "127.0.4." + std::to_string(1 + round % 8);
      WsTestClient unsigned_(server.port(), caller);
      const int kind = round % 3;
      unsigned_.send(kind == 0 ? deepLists : kind == 1 ? manyKeys : oversized);
      if (kind == 2) {
        // 1009, or 1006 when the close comes while the client still writes.
        const int code = unsigned_.wait_closed();
        ((code == 1009 || code == 1006) && !unsigned_.next(0ms) ? refusedUnread : unexpected)++;
      } else {
        auto reply = unsigned_.next();
        (reply && parse(reply)["Request"] == "tokenInvalid" ? answered : unexpected)++;
      }
    }
  });
  // Pushes over a few seconds: none late by much (generous for a loaded machine).
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  clock::duration longest{};
  int pushes = 0;
  const auto end = clock::now() + 3s;
  while (clock::now() < end) {
    auto push = listener.next(2000ms);
    ASSERT_TRUE(push) << "no push for 2 s";
    const auto now = clock::now();
    longest = std::max(longest, now - last);
    last = now;
    ++pushes;
  }
  done = true;
  callers.join();
  EXPECT_LT(longest, 1000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_GE(pushes, 10);
  EXPECT_GE(answered.load(), 2);
  EXPECT_GE(refusedUnread.load(), 1);
  EXPECT_EQ(unexpected.load(), 0);
  // One line for each refused message, naming the bound (written just
  // after the close the client saw).
  EXPECT_TRUE(test::eventually([&] {
    return server.env.log.count_containing("sent a message over 65536 bytes; closed unread") == refusedUnread.load();
  })) << server.env.log.count_containing("sent a message over 65536 bytes; closed unread") << " of "
      << refusedUnread.load();
}

// The small bound holds until the sign-in is judged: a message sent right
// behind the token may be as large as any signed-in client's.
TEST(WsHostilePeers, ALargeMessageRightBehindTheSignInIsRead) {
  WsTestServer server(options_with());
  WsClientOptions remote;
  remote.bindAddress = "127.0.3.2";
  WsTestClient client(server.port(), remote);
  const std::string large = R"({"Request": "getResults", "x": ")" + std::string(300000, 'x') + "\"}";
  client.send(server.tokens.generate_token());
  client.send(large);
  EXPECT_EQ(parse(client.next())["Request"], "checkUpdate");
  EXPECT_EQ(parse(client.next())["Response"]["n"], 1);
}

// A client's close code is answered as RFC 6455 gives it: a code it may
// send is echoed, any other gets 1002, a reason that is not UTF-8 1007.
TEST(WsHostilePeers, CloseCodesAreAnsweredAsTheRfcGivesThem) {
  WsTestServer server(options_with());
  struct Case {
    const char* label;
    std::string payload;
    int answer;
  } cases[] = {
      {"5000", test::RawWsClient::close_payload(5000), 1002},
      {"999", test::RawWsClient::close_payload(999), 1002},
      {"1000", test::RawWsClient::close_payload(1000), 1000},
      {"3000", test::RawWsClient::close_payload(3000), 3000},
      {"4999 with a reason", test::RawWsClient::close_payload(4999, "bye"), 4999},
      {"no code", "", 1000},
      {"a reason that is not UTF-8", test::RawWsClient::close_payload(1000, "\xFF\xFE"), 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::RawWsClient client(server.port());
    auto greeting = client.next_message();
    ASSERT_TRUE(greeting);
    EXPECT_EQ(parse(greeting)["Request"], "checkUpdate");
    ASSERT_TRUE(client.send_raw(test::RawWsClient::frame(0x88, c.payload)));
    EXPECT_EQ(client.close_code(), c.answer);
  }
}

// Before sign-in a message is bounded on the wire as well as inflated: a
// compressed one that inflates to two bytes is refused unread once its wire
// bytes pass the bound, however it is framed; an admitted client's is read.
TEST(WsHostilePeers, ACompressedMessageBeforeSignInIsBoundedByItsWireBytes) {
  WsTestServer server(options_with());
  using test::RawWsClient;
  // 10,000,008 bytes on the wire, 2 bytes inflated.
  const std::string huge = RawWsClient::frame(0xC1, RawWsClient::deflated("{}", 2000000));
  std::string manyFrames = RawWsClient::frame(0x41, "");
  for (int i = 0; i < 20000; ++i) manyFrames += RawWsClient::frame(0x00, "");
  manyFrames += RawWsClient::frame(0x80, RawWsClient::deflated("{}"));
  const std::string withinBound = RawWsClient::frame(0xC1, RawWsClient::deflated("{}", 12000));  // 60 KB
  struct Case {
    const char* label;
    const std::string& message;
    const char* caller;
    const char* reply;  // nothing: closed unread
  } cases[] = {
      {"one compressed frame of 10 MB", huge, "127.0.5.1", nullptr},
      {"20,000 empty frames", manyFrames, "127.0.5.2", nullptr},
      {"within the bound", withinBound, "127.0.5.3", R"({"Request": "tokenInvalid", "Status": "ok"})"},
      {"an admitted client's 10 MB", huge, "127.0.0.1", R"({"error": "Wrong message format"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server.env.log.clear();
    RawWsClient client(server.port(), c.caller, true);
    ASSERT_TRUE(client.deflates());
    const bool admittedCaller = std::string(c.caller) == "127.0.0.1";
    if (admittedCaller) {
      ASSERT_TRUE(client.next_message());  // the greeting
    }
    client.send_raw(c.message);  // the server may close before all is sent
    auto reply = client.next_message();
    if (c.reply) {
      EXPECT_EQ(reply, std::optional<std::string>(c.reply));
      continue;
    }
    EXPECT_FALSE(reply) << *reply;
    EXPECT_EQ(client.close_code(), -1);  // dropped at once, as a message too large is
    EXPECT_TRUE(test::eventually([&] {
      return server.env.log.count_containing("bytes on the wire before admission; closed unread") == 1;
    })) << server.env.log.all().substr(0, 2000);
  }
}

TEST(WsHostilePeers, SlowChannelRequestsNeitherPileUpNorStarveOtherClients) {
  WsTestServer server(options_with());
  // Five channels, each with three requests slower than their period.
  std::vector<std::unique_ptr<WsTestClient>> listeners;
  for (int c = 0; c < 5; ++c) {
    auto listener = admitted(server);
    Json stall = {{"Request", "stall"}, {"Interval", 100}, {"startSync", 0.001}};
    listener->send(to_reply_text(Json{{"Channel", "slow" + std::to_string(c)}, {"Requests", {stall, stall, stall}}}));
    EXPECT_EQ(parse(listener->next())["Status"], "ok");
    listeners.push_back(std::move(listener));
  }
  ASSERT_TRUE(test::eventually([&] { return server.stalls.load() >= 10; }));

  // An ordinary client is answered while every channel is busy.
  auto client = admitted(server);
  for (int i = 1; i <= 3; ++i) {
    client->send(R"({"Request": "getResults"})");
    auto reply = client->next(1500ms);
    ASSERT_TRUE(reply) << "request " << i << " starved";
    EXPECT_EQ(parse(reply)["Response"]["n"], i);
  }
  // Never more than one worker per channel, nor more than the channel workers.
  EXPECT_LE(server.maxStallsRunning.load(), 5);
  EXPECT_LE(server.maxStallsRunning.load(), static_cast<int>(ChannelBroker::channelWorkerCount()));
}

TEST(WsHostilePeers, AcceptRecoversWhenDescriptorsRunOut) {
  if (test::kTypeCheckNeedsDescriptors) GTEST_SKIP() << test::kTypeCheckNeedsDescriptorsReason;
  WsTestServer server(options_with());
  // Served once first, and that connection wholly gone: the sanitizers
  // check each kind of object once, and a check needs a descriptor.
  const std::size_t before = test::open_descriptor_count();
  {
    auto first = admitted(server);
    EXPECT_EQ(results_of(*first), 1);
  }
  ASSERT_TRUE(test::eventually(
      [&] { return server.tamsa->connectedClientsCount() == 0 && test::open_descriptor_count() == before; }));
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket raw(ioc);
  raw.open(asio::ip::tcp::v4());
  {
    test::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    raw.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
    ASSERT_TRUE(test::eventually([&] { return server.server->failedAccepts() >= 3; }));
    EXPECT_LT(server.server->failedAccepts(), 20u);  // pauses between tries, no spin
  }
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(raw, asio::buffer(upgrade));
  std::string head;
  asio::read_until(raw, asio::dynamic_buffer(head), "\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_TRUE(server.env.log.has_prefix(Level::Error, "WebSocket accept failed:"));
  auto client = admitted(server);
  EXPECT_EQ(results_of(*client), 2);
}

}  // namespace
}  // namespace quillon
