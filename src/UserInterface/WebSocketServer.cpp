#include "UserInterface/WebSocketServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <iostream>

#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocketServer::Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  bool stopped = false;
};

WebSocketServer::WebSocketServer(Handler handler, WsServerSettings settings)
    : handler_(std::move(handler)), settings_(std::move(settings)), guard_(asio::make_work_guard(loop_)) {}

WebSocketServer::~WebSocketServer() { shutdown(); }

void WebSocketServer::run_thread() {
  if (thread_.joinable()) return;
  std::promise<void> running;
  auto started = running.get_future();
  asio::post(loop_, [&running] { running.set_value(); });
  thread_ = std::thread([this] {
    for (;;) {
      try {
        loop_.run();
        return;
      } catch (const std::exception& e) {
        request_logger().error("WebSocket loop error:", e.what());
      } catch (...) {
        request_logger().error("WebSocket loop error");
      }
    }
  });
  started.wait();
}

void WebSocketServer::shutdown() {
  if (!thread_.joinable()) return;
  std::promise<void> done;
  auto stopped = done.get_future();
  asio::post(loop_, [this, &done] {
    asio::co_spawn(loop_, _stop(), [&done](std::exception_ptr) { done.set_value(); });
  });
  stopped.wait();
  guard_.reset();
  loop_.stop();
  thread_.join();
}

void WebSocketServer::stop() {
  asio::post(loop_, [this] { asio::co_spawn(loop_, _stop(), asio::detached); });
}

void WebSocketServer::restart() {
  asio::post(loop_, [this] {
    asio::co_spawn(loop_, _restart(), [](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        request_logger().error("WebSocket server start failed:", e.what());
      } catch (...) {
      }
    });
  });
}

std::optional<int> WebSocketServer::port() const {
  int p = port_.load();
  if (p < 0) return std::nullopt;
  return p;
}

asio::awaitable<void> WebSocketServer::start(int port) {
  port_.store(port);
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::error_code ignored;
  if (std::filesystem::is_regular_file(settings_.cert_path, ignored) &&
      std::filesystem::is_regular_file(settings_.key_path, ignored)) {
    std::cout << "Starting WebSocket server with SSL" << std::endl;
    tlsContext = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tlsContext->use_certificate_chain_file(settings_.cert_path);
    tlsContext->use_private_key_file(settings_.key_path, asio::ssl::context::pem);
  } else {
    std::cout << "Starting WebSocket server without SSL" << std::endl;
  }
  auto listener = std::make_shared<Listener>(loop_);
  listener->tls = tlsContext;
  tcp::endpoint endpoint(asio::ip::make_address(settings_.address), static_cast<unsigned short>(port));
  listener->acceptor.open(endpoint.protocol());
  listener->acceptor.set_option(asio::socket_base::reuse_address(true));
  listener->acceptor.bind(endpoint);
  listener->acceptor.listen(asio::socket_base::max_listen_connections);
  listener_ = listener;
  tls_.store(tlsContext != nullptr);
  listening_.store(true);
  asio::co_spawn(loop_, accept_loop(listener), asio::detached);
  co_return;
}

asio::awaitable<void> WebSocketServer::_stop() {
  if (!listener_) co_return;
  std::cout << "Stopping WebSocket server..." << std::endl;
  auto listener = std::move(listener_);
  listener_.reset();
  listener->stopped = true;
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  listening_.store(false);

  for (const auto& connection : connections_) {
    asio::co_spawn(loop_, connection->close(1001, ""), asio::detached);
  }
  if (activeHandlers_ > 0) {
    auto done = std::make_shared<asio::steady_timer>(loop_);
    handlersDone_ = done;
    done->expires_after(settings_.stop_grace);
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    if (activeHandlers_ > 0) {
      // A client that never answers the close is dropped.
      for (const auto& connection : connections_) connection->abort();
      done->expires_at(std::chrono::steady_clock::time_point::max());
      while (activeHandlers_ > 0) co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    handlersDone_.reset();
  }
  port_.store(-1);
  tls_.store(false);
}

asio::awaitable<void> WebSocketServer::_restart() {
  co_await _stop();
  int wanted = settings_.ws_port ? settings_.ws_port() : 8001;
  int port = settings_.choose_port ? settings_.choose_port(wanted) : wanted;
  co_await start(port);
}

void WebSocketServer::handler_ended() {
  if (activeHandlers_ > 0) --activeHandlers_;
  if (activeHandlers_ == 0 && handlersDone_) handlersDone_->cancel();
}

asio::awaitable<void> WebSocketServer::accept_loop(std::shared_ptr<Listener> listener) {
  auto backoff = std::chrono::steady_clock::duration::zero();
  asio::steady_timer retry(loop_);
  while (!listener->stopped) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (listener->stopped || ec == asio::error::operation_aborted) break;
      // Out of descriptors (or another passing failure): try again after a
      // pause that grows, logged once per run of failures.
      if (backoff == std::chrono::steady_clock::duration::zero()) {
        request_logger().error("WebSocket accept failed:", ec.message(), "; retrying");
        backoff = settings_.accept_retry_first;
      } else {
        backoff = std::min(backoff * 2, settings_.accept_retry_max);
      }
      ++failedAccepts_;
      retry.expires_after(backoff);
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    backoff = std::chrono::steady_clock::duration::zero();
    if (listener->tls) {
      asio::co_spawn(loop_, serve<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), listener), asio::detached);
    } else {
      asio::co_spawn(loop_, serve<beast::tcp_stream>(std::move(socket), listener), asio::detached);
    }
  }
}

template <class Stream>
asio::awaitable<void> WebSocketServer::serve(tcp::socket socket, std::shared_ptr<Listener> listener) {
  using Connection = BeastWsConnection<Stream>;
  std::shared_ptr<Connection> connection;
  try {
    std::optional<websocket::stream<Stream>> ws;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ws.emplace(std::move(socket));
    } else {
      ws.emplace(std::move(socket), *listener->tls);
    }
    auto& lowest = beast::get_lowest_layer(*ws);
    lowest.expires_after(settings_.limits.handshake_timeout);
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    typename Connection::Request upgrade;
    co_await http::async_read(ws->next_layer(), buffer, upgrade, asio::use_awaitable);
    if (listener->stopped || !websocket::is_upgrade(upgrade)) {
      http::response<http::string_body> refusal{listener->stopped ? http::status::service_unavailable
                                                                   : http::status::bad_request,
                                                upgrade.version()};
      refusal.set(http::field::connection, "close");
      refusal.body() = listener->stopped ? "Server is shutting down\n" : "WebSocket upgrade expected\n";
      refusal.prepare_payload();
      co_await http::async_write(ws->next_layer(), refusal, asio::use_awaitable);
      co_return;
    }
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
  try {
    if (connection->is_open()) co_await connection->close(1000, noReason);
  } catch (...) {
  }
  connections_.erase(connection);
  handler_ended();
}

}  // namespace quillon
