#include "UserInterface/WebSocketServer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <iostream>

#include "UserInterface/ListeningSocket.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/WebSocketServe.h"
#include "core/Logger.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
  open_listening(listener->acceptor, endpoint);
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
      asio::co_spawn(loop_, serve<WsTlsStream>(std::move(socket), listener), asio::detached);
    } else {
      asio::co_spawn(loop_, serve<WsPlainStream>(std::move(socket), listener), asio::detached);
    }
  }
}

}  // namespace quillon
