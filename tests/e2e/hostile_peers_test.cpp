// Hostile clients of the built gateway: bodies and messages nested past any
// sense, credentials in broken JSON, silent connections by the score and
// oversized channels. Each gets its clear answer, and the gateway goes on
// serving everyone else.
#include <gtest/gtest.h>

#include "e2e/E2eWorld.h"
#include "support/WsTestClient.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kDeep = std::string(70000, '[') + std::string(70000, ']');

struct HostilePeers : testing::Test {
  World world;
  void SetUp() override { ASSERT_TRUE(world.start()) << world.gw.output(); }
  void expect_still_served() {
    EXPECT_EQ(world.api("getResults").value("Status", ""), "ok");
    EXPECT_TRUE(world.gw.running());
  }
  // A request over an admitted WebSocket connection, answered.
  static Json ask(test::WsTestClient& client, const std::string& command) {
    client.send(to_reply_text(Json{{"Request", command}}));
    for (;;) {
      auto text = client.next(20s);
      if (!text) return Json();
      Json reply = Json::parse(*text);
      if (reply.value("Request", "") == command) return reply;  // not the greeting
    }
  }
};

TEST_F(HostilePeers, UnreadableBodiesAndMessagesLeaveTheGatewayServing) {
  struct Case {
    const char* label;
    std::string body;
    int status;
  } bodies[] = {
      {"nested past the bound", R"({"Request": "getResults", "x": )" + kDeep + "}", 500},
      {"number beyond a double", R"({"Request": "getResults", "x": 1e999})", 500},
      {"number beyond a double, then the form field", "1e999&payload=%7B%22Request%22%3A+%22getResults%22%7D", 200},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(http_post(world.gw.ports().api, c.body, 30s, "application/x-www-form-urlencoded").status, c.status);
    expect_still_served();
  }

  test::WsTestClient client(world.gw.ports().ws);
  const std::string messages[] = {
      R"({"Request": "getResults", "x": )" + kDeep + "}",
      R"({"Request": "getResults", "x": 1e999})",
      R"({"Request":"login","Params":{"password":"hunter2}})",
  };
  for (const auto& message : messages) {
    client.send(message);
    EXPECT_EQ(ask(client, "getStatus").value("Status", ""), "ok");  // the connection is kept
  }

  // A remote caller's first message is the sign-in: refused, nothing else;
  // one longer than a sign-in may be closes the connection unread.
  test::WsClientOptions remote;
  remote.bindAddress = "127.0.0.2";
  test::WsTestClient stranger(world.gw.ports().ws, remote);
  stranger.send(R"({"Request": "login", "x": )" + std::string(1000, '[') + std::string(1000, ']') + "}");
  EXPECT_EQ(stranger.next(20s), std::optional<std::string>(R"({"Request": "tokenInvalid", "Status": "ok"})"));
  test::WsTestClient oversized(world.gw.ports().ws, remote);
  oversized.send(R"({"Request": "login", "x": )" + kDeep + "}");
  // 1009, or 1006 when the close comes while the client still writes.
  const int closeCode = oversized.wait_closed(20s);
  EXPECT_TRUE(closeCode == 1009 || closeCode == 1006) << closeCode;
  EXPECT_FALSE(oversized.next(0s));
  expect_still_served();

  EXPECT_TRUE(world.gw.log_shows("debug.log", "Invalid JSON received: at byte 51: syntax error"));
  EXPECT_TRUE(world.gw.log_shows("debug.log", "Invalid JSON received: number out of range"));
  const std::string logs = world.gw.log("debug.log") + world.gw.log("error.log");
  EXPECT_EQ(logs.find("hunter2"), std::string::npos);
  EXPECT_LT(logs.size(), 1u << 20);  // nothing logged whole
}

TEST_F(HostilePeers, SilentRemoteWebSocketsLockOutNeitherTheUnitsPagesNorOthers) {
  std::vector<std::unique_ptr<test::WsTestClient>> silent;
  for (int i = 0; i < 20; ++i) {
    test::WsClientOptions remote;
    remote.bindAddress = i < 10 ? "127.0.0.2" : "127.0.2." + std::to_string(i);
    silent.push_back(std::make_unique<test::WsTestClient>(world.gw.ports().ws, remote));
  }
  test::WsTestClient page(world.gw.ports().ws);
  EXPECT_EQ(ask(page, "getResults").value("Status", ""), "ok");
  // One more remote caller from a fresh address may still sign in.
  test::WsClientOptions other;
  other.bindAddress = "127.0.3.1";
  test::WsTestClient newcomer(world.gw.ports().ws, other);
  newcomer.send("not a token");
  EXPECT_EQ(newcomer.next(20s), std::optional<std::string>(R"({"Request": "tokenInvalid", "Status": "ok"})"));
}

TEST_F(HostilePeers, AnOversizedChannelIsRefusedAndNotSaved) {
  test::WsTestClient client(world.gw.ports().ws);
  Json requests = Json::array();
  for (int i = 0; i < 33; ++i) requests.push_back({{"Request", "getResults"}, {"Interval", 100}});
  client.send(to_reply_text(Json{{"Channel", "flood\nERROR - forged"}, {"Requests", requests}}));
  Json reply;
  for (;;) {
    auto text = client.next(20s);
    ASSERT_TRUE(text);
    reply = Json::parse(*text);
    if (reply.contains("Channel")) break;
  }
  EXPECT_EQ(reply.value("Status", ""), "error");
  EXPECT_EQ(reply.value("StatusMessage", ""), "A channel holds at most 32 requests");
  const std::string saved = test::read_file(world.gw.folder() / "websocketConfig.json");
  EXPECT_EQ(saved.find("flood"), std::string::npos);
  // The name reaches the log escaped: no line is forged.
  EXPECT_TRUE(world.gw.log_shows("debug.log", "flood\\nERROR - forged"));
  const std::string log = world.gw.log("debug.log");
  EXPECT_EQ(log.find("\nERROR - forged"), std::string::npos);
  expect_still_served();
}

TEST_F(HostilePeers, TwoThousandIdleHttpConnectionsAndGetResultsIsStillAnswered) {
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> idle;
  // On a loaded machine the kernel may refuse a connect while the accept
  // queue is full; those never become idle connections, so they are counted
  // and most of the 2,000 must still be held open.
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(ioc);
    socket->open(asio::ip::tcp::v4());
    socket->bind({asio::ip::make_address("127.0.0.2"), 0});
    boost::system::error_code ec;
    socket->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(world.gw.ports().api)}, ec);
    if (ec) {
      ++refused;
      continue;
    }
    idle.push_back(std::move(socket));
  }
  EXPECT_LT(refused, 500) << "connects refused";
  HttpReply reply = http_post(world.gw.ports().api, R"({"Request": "getResults"})", 10s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json().value("Status", ""), "ok");
  // The idle ones beyond their address's share were answered 503 and closed.
  EXPECT_LT(world.gw.open_descriptors(), 500u);
  expect_still_served();
}

// 64 local callers (no per-address bound) each send a complete 4 MiB request
// whose echo is as large, and never read the reply. The door holds at most
// its budget for them, drops each reply that makes no progress, and an
// honest caller is refused with a clear text while the budget is full and
// answered once room is free.
TEST_F(HostilePeers, CallersThatNeverReadTheirRepliesHoldNoMoreThanTheDoorsBudget) {
  const long long idleKiB = world.gw.status_number("VmRSS");
  const std::string body = R"({"Request": "getVersion", "x": ")" + std::string((4u << 20) - 64, 'a') + R"("})";
  const std::string request =
      "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> crowd;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < 64; ++i) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(ioc);
    socket->open(asio::ip::tcp::v4());
    socket->set_option(asio::socket_base::receive_buffer_size(4096));
    boost::system::error_code ec;
    socket->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(world.gw.ports().api)}, ec);
    if (ec) continue;
    senders.emplace_back([&sent, &request, s = socket.get()] {
      boost::system::error_code ignored;
      asio::write(*s, asio::buffer(request), ignored);
      ++sent;
    });
    crowd.push_back(std::move(socket));
  }
  long long highestKiB = idleKiB;
  int refusedClearly = 0;
  int answered = 0;
  auto look = [&] {
    highestKiB = std::max(highestKiB, world.gw.status_number("VmRSS"));
    return sent.load() == static_cast<int>(senders.size());
  };
  // An honest caller beside the crowd: refused with the reason while the
  // budget is full, answered once a stuck reply is dropped.
  EXPECT_TRUE(eventually([&] {
    look();
    HttpReply reply;
    try {
      reply = http_post(world.gw.ports().api, R"({"Request": "getVersion"})", 10s);
    } catch (const std::exception&) {
      return false;  // refused at a full door: asked again
    }
    if (reply.status == 503 && reply.body.find("no memory left") != std::string::npos) ++refusedClearly;
    if (reply.status == 200) ++answered;
    return answered > 0 && look();
  }, 120s)) << sent.load() << " of " << senders.size() << " sent";
  for (auto& t : senders) t.join();
  EXPECT_GT(answered, 0) << refusedClearly << " refused with the reason";
  // A sanitized build keeps freed memory in quarantine: only a plain build
  // can tell the resident size.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(highestKiB, idleKiB + (64 << 10) + (32 << 10)) << highestKiB << " KiB resident, " << idleKiB << " idle";
#endif
  crowd.clear();
  expect_still_served();
}

}  // namespace
}  // namespace quillon::e2e
