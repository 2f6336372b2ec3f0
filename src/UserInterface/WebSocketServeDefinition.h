/*
 * Carries one accepted socket through its handshakes, hands the resulting connection to the
 * server's handler and cleans up when that ends. A failure before the connection exists is logged
 * and ends the coroutine without touching the server's state. Once registered, a connection is in
 * connections_ and counted in activeHandlers_, the two things stop_listening uses to close clients
 * and to wait for them. All of it runs on the server's loop, so that state needs no lock.
 */
#pragma once
// One accepted connection of WebSocketServer, from the TLS and WebSocket
// handshakes to the handler's end; included only by the two sources that
// instantiate it.
#include <optional>
#include <string>
#include <type_traits>

#include "UserInterface/RequestSettings.h"
#include "UserInterface/WebSocketServe.h"
#include "core/Logger.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Stream>
asio::awaitable<void> WebSocketServer::serve(asio::ip::tcp::socket socket, std::shared_ptr<Listener> listener) {
  using Connection = BeastWsConnection<Stream>;
  std::shared_ptr<Connection> connection;
  try {
    std::optional<typename Connection::WsStream> ws;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ws.emplace(std::move(socket));
    } else {
      ws.emplace(std::move(socket), *listener->tls);
    }
    auto& lowest = beast::get_lowest_layer(*ws);
    // This one deadline covers the TLS handshake, the reading of the HTTP request and the writing
    // of a refusal.
    lowest.expires_after(settings_.limits.handshake_timeout);
    // The frames' guard sits above the TLS and HTTP steps.
    Stream& transport = ws->next_layer().next_layer();
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await transport.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    typename Connection::Request upgrade;
    co_await http::async_read(transport, buffer, upgrade, asio::use_awaitable);
    // The server may have stopped while the steps above were awaited; such a client gets a 503,
    // and a plain HTTP request gets a 400.
    if (listener->stopped || !websocket::is_upgrade(upgrade)) {
      http::response<http::string_body> refusal{
          listener->stopped ? http::status::service_unavailable : http::status::bad_request, upgrade.version()};
      refusal.set(http::field::connection, "close");
      refusal.body() = listener->stopped ? "Server is shutting down\n" : "WebSocket upgrade expected\n";
      refusal.prepare_payload();
      co_await http::async_write(transport, refusal, asio::use_awaitable);
      co_return;
    }
    // From here the WebSocket stream's own timeouts rule; the lower stream's deadline would
    // otherwise still run and cut a healthy connection.
    lowest.expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = settings_.limits.handshake_timeout;
    // Beast pings once half the idle time has passed and gives up at the
    // end of it: a ping every interval, answered within the time-out.
    timeouts.idle_timeout = settings_.limits.ping_interval + settings_.limits.ping_timeout;
    timeouts.keep_alive_pings = true;
    ws->set_option(timeouts);
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws->set_option(deflate);
    ws->read_message_max(settings_.limits.max_message_bytes);
    ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "Quillon"); }));
    co_await ws->async_accept(upgrade, asio::use_awaitable);
    connection = std::make_shared<Connection>(std::move(*ws), std::move(upgrade), settings_.limits);
  } catch (const std::exception& e) {
    request_logger().debug("WebSocket handshake failed:", e.what());
    co_return;
  }
  connection->start_reading();
  const std::string noReason;
  // A stop during async_accept could not see this connection, which is not yet in connections_, so
  // it closes itself here. Nothing is awaited between this test and the registration below, so no
  // stop can slip in between.
  if (listener->stopped) {
    co_await connection->close(1001, noReason);
    co_return;
  }
  connections_.insert(connection);
  ++activeHandlers_;
  try {
    co_await handler_(connection);
  } catch (const std::exception& e) {
    request_logger().error("Websocket handler error:", e.what());
  } catch (...) {
    request_logger().error("Websocket handler error");
  }
  // A failing close is swallowed so that the two lines below still run; without them a stop would
  // wait for this handler until its grace ran out, and then without end.
  try {
    if (connection->is_open()) co_await connection->close(1000, noReason);
  } catch (...) {
  }
  connections_.erase(connection);
  handler_ended();
}

}  // namespace quillon
