// Peers holding the HTTP API's and the WebSocket server's connections,
// silent or slow and opened again as soon as they are closed, never keep a
// local caller or a remote one that signs in out: a handful of addresses
// holding many each, or many addresses holding one each.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "UserInterface/ClientCommunication.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/WsTestServer.h"
#include "UserInterface/request_test_support.h"
#include "support/ConnectionFlood.h"
#include "support/TestSupport.h"
#include "support/WsTestClient.h"

namespace quillon {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How long a caller may wait to get in while the flood goes on.
constexpr auto kGetInWithin = 2s;
constexpr int kRounds = 10;

class VersionAction : public Action {
 public:
  VersionAction() : Action("requestActions.test.VersionAction") {
    name = "getVersion";
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& request, const ActionArgs&) override { request.add_to_Response(Json{{"Response", "1.2.3"}}); }
};

// Whether `call` (true when it got in) did so within kGetInWithin.
template <class Call>
bool got_in_in_time(Call call) {
  const auto start = std::chrono::steady_clock::now();
  const bool got = call();
  return got && std::chrono::steady_clock::now() - start < kGetInWithin;
}

// One POST from `source`, sent `pause` after connecting (the caller's own
// pace, not a wait for the server): the status when answered with the
// version, else its negative, or 0 when nothing came back.
int post_from(const std::string& source, int port, const std::string& body,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kGetInWithin);
  boost::system::error_code ec;
  stream.socket().open(tcp::v4(), ec);
  stream.socket().bind({asio::ip::make_address(source), 0}, ec);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return 0;
  std::this_thread::sleep_for(pause);
  http::request<http::string_body> req{http::verb::post, "/", 10};
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec && ec != http::error::end_of_stream) return 0;
  return res.body().find("1.2.3") != std::string::npos ? res.result_int() : -res.result_int();
}

// The HTTP API on loopback with one action, "getVersion", open to all.
struct ApiDoor {
  ApiDoor() { env.set("echo", false); }
  test::RequestEnvironment env;
  test::TempDir dir;
  TokenManager tokens;
  std::vector<ActionPtr> actions{std::make_shared<VersionAction>()};
  InterpretInterface dispatcher{[this] { return actions; }, &tokens};
  HttpServerOptions options = [this] {
    HttpServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.certFile = dir.path() / "none.pem";
    o.keyFile = dir.path() / "none.pem";
    return o;
  }();
  const int port = test::free_tcp_port();
  ClientCommunication server{port, dispatcher, options};
};

struct FloodCase {
  const char* label;
  int count;
  int addresses;
  std::string opening;
  std::string drip;  // empty: silent
};

std::vector<std::string> sources(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(2 + i));
  return out;
}

// One address each: 127.0.3.1, 127.0.3.2, ... (remote callers: only the
// exact loopback list has the local share).
std::vector<std::string> many_sources(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("127.0.3." + std::to_string(1 + i));
  return out;
}

// How long an honest remote caller takes to send its request or sign-in
// after connecting, round by round: promptly, but slower than a renewed
// silent peer comes back.
std::chrono::milliseconds honest_pause(int round) { return std::chrono::milliseconds(50 + 50 * (round % 4)); }

TEST(DoorFlood, TheHttpApiLetsLocalAndRemoteCallersIn) {
  const std::string slowBody(64, 'x');
  const FloodCase cases[] = {
      {"64 silent from 4 addresses", 64, 4, "", ""},
      {"64 slow from 4 addresses", 64, 4, "POST / HTTP/1.0\r\nContent-Length: 64\r\n\r\n", slowBody},
      {"300 silent from 10 addresses", 300, 10, "", ""},
      {"300 slow heads from 10 addresses", 300, 10, "", "POST / HTTP/1.0\r\nContent-Length: 64\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApiDoor api;
    auto& server = api.server;
    auto& tokens = api.tokens;
    const auto& options = api.options;
    const int port = api.port;
    server.initialize();
    ASSERT_TRUE(server.serving());

    test::ConnectionFlood flood({port, c.count, sources(c.addresses), c.opening, c.drip, 1000ms});
    // The flood holds what it can: its addresses' shares or the remote share.
    const std::size_t held = std::min<std::size_t>(
        static_cast<std::size_t>(c.count),
        std::min(options.admission.maxConnections - options.admission.reservedForLocal,
                 options.admission.maxPerRemoteAddress * static_cast<std::size_t>(c.addresses)));
    ASSERT_TRUE(test::eventually([&] { return server.activeConnections() >= held; })) << server.activeConnections();
    const std::string ask = R"({"Request": "getVersion"})";
    const std::string signedIn = R"({"Request": "getVersion", "token": ")" + tokens.generate_token() + "\"}";
    int local = 0, remote = 0;
    for (int round = 0; round < kRounds; ++round) {
      local += got_in_in_time([&] { return post_from("127.0.0.1", port, ask) == 200; }) ? 1 : 0;
      remote += got_in_in_time([&] { return post_from("127.0.0.99", port, signedIn) == 200; }) ? 1 : 0;
    }
    EXPECT_EQ(local, kRounds);
    EXPECT_EQ(remote, kRounds);
  }
}

TEST(DoorFlood, OneSilentConnectionFromEachOfManyAddressesLeavesTheHttpApiToAPromptCaller) {
  ApiDoor api;
  auto& server = api.server;
  auto& tokens = api.tokens;
  const auto& options = api.options;
  const int port = api.port;
  server.initialize();
  ASSERT_TRUE(server.serving());
  const std::size_t remoteShare = options.admission.maxConnections - options.admission.reservedForLocal;
  test::ConnectionFlood flood({port, static_cast<int>(remoteShare), many_sources(static_cast<int>(remoteShare)), "", "",
                               1000ms});
  ASSERT_TRUE(test::eventually([&] { return server.activeConnections() >= remoteShare; })) << server.activeConnections();
  const std::string signedIn = R"({"Request": "getVersion", "token": ")" + tokens.generate_token() + "\"}";
  int local = 0, remote = 0;
  for (int round = 0; round < kRounds; ++round) {
    remote += got_in_in_time([&] { return post_from("127.0.0.99", port, signedIn, honest_pause(round)) == 200; }) ? 1 : 0;
    local += got_in_in_time([&] {
               return post_from("127.0.0.1", port, R"({"Request": "getVersion"})", honest_pause(round)) == 200;
             })
                 ? 1
                 : 0;
  }
  EXPECT_EQ(remote, kRounds);
  EXPECT_EQ(local, kRounds);
  EXPECT_GT(flood.closedByServer(), 0u);
}

// A WebSocket upgrade request, as a flood's opening or drip.
const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A page on the unit itself connects and is greeted.
bool local_page_is_greeted(test::WsTestServer& server) {
  test::WsTestClient page(server.port());
  auto greeting = page.next(kGetInWithin);
  return greeting && test::parse(greeting)["Request"] == "checkUpdate";
}

// A remote caller connects, signs in `pause` later (its own pace) and is greeted.
bool remote_signs_in(test::WsTestServer& server, std::chrono::milliseconds pause) {
  test::WsClientOptions far;
  far.bindAddress = "127.0.0.99";
  test::WsTestClient caller(server.port(), far);
  std::this_thread::sleep_for(pause);
  caller.send(server.tokens.generate_token());
  auto greeting = caller.next(kGetInWithin);
  return greeting && test::parse(greeting)["Request"] == "checkUpdate";
}

TEST(DoorFlood, OneSilentConnectionFromEachOfManyAddressesLeavesTheWebSocketServerToAPromptCaller) {
  test::WsServerOptions options;
  options.clients.message_pause = 20ms;
  test::WsTestServer server(options);
  const std::size_t remoteShare = kWebSocketAdmission.maxConnections - kWebSocketAdmission.reservedForLocal;
  test::ConnectionFlood flood({server.port(), static_cast<int>(remoteShare), many_sources(static_cast<int>(remoteShare)),
                               kUpgrade, "", 1000ms});
  ASSERT_TRUE(test::eventually([&] { return server.tamsa->signingInCount() >= remoteShare; }))
      << server.tamsa->signingInCount();
  int remote = 0, local = 0;
  for (int round = 0; round < kRounds; ++round) {
    remote += got_in_in_time([&] { return remote_signs_in(server, honest_pause(round)); }) ? 1 : 0;
    local += got_in_in_time([&] { return local_page_is_greeted(server); }) ? 1 : 0;
  }
  EXPECT_EQ(remote, kRounds);
  EXPECT_EQ(local, kRounds);
  EXPECT_GT(flood.closedByServer(), 0u);
}

TEST(DoorFlood, TheWebSocketServerLetsLocalAndSignedInRemoteCallersIn) {
  const FloodCase cases[] = {
      {"64 silent after the upgrade from 4 addresses", 64, 4, kUpgrade, ""},
      {"64 slow upgrades from 4 addresses", 64, 4, "", kUpgrade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::WsServerOptions options;
    options.clients.message_pause = 20ms;
    test::WsTestServer server(options);
    test::ConnectionFlood flood({server.port(), c.count, sources(c.addresses), c.opening, c.drip, 1000ms});
    ASSERT_TRUE(test::eventually([&] { return flood.openNow() >= static_cast<std::size_t>(c.count) / 2; }));
    if (c.drip.empty()) {
      // Every remote place is taken by a silent one (and those closed for
      // newer ones count until their handler has ended).
      ASSERT_TRUE(test::eventually([&] {
        return server.tamsa->signingInCount() >=
               kWebSocketAdmission.maxConnections - kWebSocketAdmission.reservedForLocal;
      })) << server.tamsa->signingInCount();
    }
    int local = 0, remote = 0;
    for (int round = 0; round < kRounds; ++round) {
      local += got_in_in_time([&] { return local_page_is_greeted(server); }) ? 1 : 0;
      remote += got_in_in_time([&] { return remote_signs_in(server, 0ms); }) ? 1 : 0;
    }
    EXPECT_EQ(local, kRounds);
    EXPECT_EQ(remote, kRounds);
  }
}

}  // namespace
}  // namespace quillon
