/*
 * Checks how the WebSocket server copes with awkward starts: a restart asked before its thread
 * exists, certificate files that cannot be loaded, a port already taken, and a channel store that
 * throws or holds the wrong shape. A start happens on the server's own thread, so the tests ask
 * for it and then poll the server's state.
 */
#include <gtest/gtest.h>

#include <thread>

#include "UserInterface/TamsaSocket.h"
#include "UserInterface/WebSocketServer.h"
#include "UserInterface/WsTestClient.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Checks up to 500 times, 10 ms apart, so a condition that stays false costs about five seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

WsServerSettings settings_on(int port) {
  WsServerSettings settings;
  settings.address = "127.0.0.1";
  settings.cert_path = "/nonexistent/cert.pem";
  settings.key_path = "/nonexistent/key.pem";
  settings.ws_port = [port] { return port; };
  return settings;
}

// The endless receive keeps the connection open after the greeting; the loop has no exit of its
// own, so an exception from receive is what ends it.
boost::asio::awaitable<void> greet(WsConnectionPtr connection) {
  const std::string hello = "hello";
  co_await connection->send(hello);
  for (;;) co_await connection->receive();
}

TEST(WsServerStart, ARestartAskedBeforeTheLoopRunsIsNotLost) {
  const int port = test::free_tcp_port();
  WebSocketServer server(greet, settings_on(port));
  server.restart();  // the loop's thread does not exist yet
  EXPECT_FALSE(server.listening());
  server.run_thread();
  ASSERT_TRUE(eventually([&] { return server.listening(); }));
  EXPECT_EQ(server.port(), port);
  test::WsTestClient client(port);
  EXPECT_EQ(client.next(), std::optional<std::string>("hello"));
}

TEST(WsServerStart, FailedStartsLeaveTheServerReadyForTheNextRestart) {
  test::TempDir dir;
  test::write_file(dir / "cert.pem", "not a certificate");
  test::write_file(dir / "key.pem", "not a key");
  const int port = test::free_tcp_port();
  WsServerSettings settings = settings_on(port);
  settings.cert_path = (dir / "cert.pem").string();
  settings.key_path = (dir / "key.pem").string();
  WebSocketServer broken(greet, settings);
  broken.run_thread();
  broken.restart();
  // Both files exist but cannot be loaded: no fall-back to plain.
  ASSERT_TRUE(eventually([&] { return broken.port().has_value(); }));
  // A known port does not mean that the start has ended, so the pause gives a wrongly opened
  // listener time to show up before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(broken.listening());
  EXPECT_EQ(broken.port(), port);

  // A port another program holds: the start fails, the next one works.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  WebSocketServer server(greet, settings_on(port));
  server.run_thread();
  server.restart();
  ASSERT_TRUE(eventually([&] { return server.port().has_value(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(server.listening());
  holder.close();
  server.restart();
  ASSERT_TRUE(eventually([&] { return server.listening(); }));
}

TEST(WsServerStart, AnUnreadableChannelStoreIsNoReasonToFail) {
  TokenManager tokens;
  InterpretInterface dispatcher({}, &tokens);
  WsChannelStore store;
  store.load = []() -> Json { throw std::runtime_error("broken file"); };
  TamsaSocket tamsa(dispatcher, store, {}, nullptr, &tokens);
  boost::asio::io_context io;
  tamsa.setAsyncloop(&io);
  EXPECT_NO_THROW(tamsa.restore_channels());
  // This store loads without error but yields an array of numbers, where saved channels are an
  // object keyed by channel name.
  store.load = [] { return Json::array({1, 2}); };
  TamsaSocket other(dispatcher, store, {}, nullptr, &tokens);
  other.setAsyncloop(&io);
  EXPECT_NO_THROW(other.restore_channels());
}

}  // namespace
}  // namespace quillon
