// The same device and measurement requests over the HTTP API and over a
// WebSocket get the same reply texts.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "UserInterface/ClientCommunication.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/WebSocketServerStart.h"
#include "UserInterface/WorkerPool.h"
#include "UserInterface/WsTestClient.h"
#include "requestActions/ActionTestSupport.h"

namespace quillon {
namespace {

using test::ActionWorld;

// One POST over plain HTTP/1.0 on 127.0.0.1; the reply body.
std::string http_post(int port, const std::string& body) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  const std::string bytes =
      "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(socket, asio::buffer(bytes));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  const auto split = reply.find("\r\n\r\n");
  return split == std::string::npos ? std::string() : reply.substr(split + 4);
}

TEST(TransportReplies, HttpAndWebSocketAnswerTheSame) {
  ActionWorld w;
  for (auto [type, serial] : {std::pair{"630", "63001"}, std::pair{"410", "41001"}}) {
    auto d = w.add(ActionWorld::config(type, serial));
    w.poll(*d, 3);
  }

  HttpServerOptions http;
  http.bindAddress = "127.0.0.1";
  http.certFile = w.dir / "none/cert.pem";
  http.keyFile = w.dir / "none/key.pem";
  const int httpPort = test::free_tcp_port();
  ClientCommunication server(httpPort, *w.dispatcher, http);
  server.start();
  ASSERT_TRUE(server.serving());

  WorkerPool workers(2);
  WsClientSettings clients;
  clients.message_pause = std::chrono::milliseconds(0);
  clients.disabled_external_login = [] { return false; };
  TamsaSocket tamsa(*w.dispatcher, {}, clients, &workers, &w.tokens);
  WsServerSettings ws;
  ws.address = "127.0.0.1";
  ws.cert_path = (w.dir / "none/cert.pem").string();
  ws.key_path = (w.dir / "none/key.pem").string();
  const int wsPort = test::free_tcp_port();
  ws.ws_port = [wsPort] { return wsPort; };
  ws.stop_grace = std::chrono::seconds(1);
  auto wsServer = start_websocket_server(tamsa, ws);
  wsServer->restart();
  for (int i = 0; i < 500 && !wsServer->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(wsServer->listening());

  test::WsTestClient client(wsPort);
  // No "checkUpdate" in this table, so no greeting comes first.

  const char* requests[] = {
      R"({"Request": "getResults"})",
      R"({"Request": "getResults", "Params": {"average": true, "devices": [41001]}})",
      R"({"Request": "getSpectrumResults", "Params": {"vibrationsDB": true}})",
      R"({"Request": "getStatus"})",
      R"({"Request": "getResultsHistory", "Params": {"period": 5}})",
      R"({"Request": "getSpectrumHistory", "Params": {"period": 5, "results": ["[X] 1.0k", "1.0k"]}})",
      R"({"Request": "getSetup", "Params": {"device": "63001"}})",
      R"({"Request": "getSetup", "Params": {"device": "nope"}})",
      R"({"Request": "sendRawCommand", "Params": {"command": "#1,U?;"}})",
      R"({"Request": "getResults", "Params": {"devices": "63001"}})",
  };
  for (const char* text : requests) {
    const std::string overHttp = http_post(httpPort, text);
    client.send(text);
    const auto overWs = client.next();
    ASSERT_TRUE(overWs) << text;
    EXPECT_EQ(overHttp, *overWs) << text;
    const Json reply = Json::parse(overHttp);
    EXPECT_EQ(reply["Request"], Json::parse(text)["Request"]);
    if (reply["Status"] == "ok") {
      EXPECT_TRUE(reply.contains("Response")) << text;
    }
  }
  wsServer->shutdown();
  workers.stop();
  server.stop();
}

}  // namespace
}  // namespace quillon
