/*
 * Runs the WebSocket listener on one event loop with its own thread. Other threads post a stop or
 * restart to that loop, where take_turn and end_turn let one change run at a time. A restart
 * closes the old listener, waits for its handlers, then opens a new one with its own accept loop,
 * which spawns a serve coroutine per socket. The listener, connection set and handler count are
 * touched on the loop alone and need no lock, while port and state flags are atomics for readers
 * elsewhere.
 */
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
    : handler_(std::move(handler)), settings_(std::move(settings)), guard_(asio::make_work_guard(loop_)) {
  // One budget for every connection of this server.
  if (!settings_.limits.memory)
    settings_.limits.memory = std::make_shared<MemoryBudget>(settings_.memory.budgetBytes, "WebSocket");
}

WebSocketServer::~WebSocketServer() { shutdown(); }

void WebSocketServer::run_thread() {
  if (thread_.joinable()) return;
  std::promise<void> running;
  auto started = running.get_future();
  // Runs only once the loop does, which is what the wait at the end relies on. The promise may
  // live on this stack because the function does not return before it is set.
  asio::post(loop_, [&running] { running.set_value(); });
  thread_ = std::thread([this] {
    // An exception thrown out of a loop handler leaves run() early; calling it again goes on with
    // the remaining work. A normal return means the loop was stopped or ran out of work.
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
  // Nothing to do when the thread never started or was already joined, so the destructor may
  // follow an explicit shutdown.
  if (!thread_.joinable()) return;
  std::promise<void> done;
  auto stopped = done.get_future();
  asio::post(loop_, [this, &done] {
    // The completion handler runs on failure too, so the waiting thread is released either way.
    // Called on the loop's own thread, this wait would never end, since the loop could not reach
    // the posted work.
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

namespace {

void log_start_failure(std::exception_ptr failure) {
  // A null exception means the restart succeeded.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    request_logger().error("WebSocket server start failed:", e.what());
  } catch (...) {
  }
}

}  // namespace

void WebSocketServer::restart() {
  asio::post(loop_, [this] { asio::co_spawn(loop_, _restart(), log_start_failure); });
}

void WebSocketServer::stop_and_wait() {
  std::promise<void> done;
  auto stopped = done.get_future();
  asio::post(loop_, [this, &done] {
    asio::co_spawn(loop_, _stop(), [&done](std::exception_ptr) { done.set_value(); });
  });
  stopped.wait();
}

bool WebSocketServer::restart_and_wait() {
  std::promise<void> done;
  auto started = done.get_future();
  asio::post(loop_, [this, &done] {
    asio::co_spawn(loop_, _restart(), [&done](std::exception_ptr failure) {
      log_start_failure(failure);
      done.set_value();
    });
  });
  started.wait();
  return listening();
}

std::optional<int> WebSocketServer::port() const {
  int p = port_.load();
  if (p < 0) return std::nullopt;
  return p;
}

asio::awaitable<void> WebSocketServer::start(int port) {
  // Stored before anything can fail, so port() also reports an attempt that did not succeed.
  port_.store(port);
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::error_code ignored;
  // With only one of the two files present the server starts without TLS.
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
  // Each listener keeps the context it was started with; certificates changed on disk take effect
  // at the next start.
  listener->tls = tlsContext;
  tcp::endpoint endpoint(asio::ip::make_address(settings_.address), static_cast<unsigned short>(port));
  open_listening(listener->acceptor, endpoint);
  // Published only after the socket is open: an exception above leaves listener_ empty and
  // listening() false.
  listener_ = listener;
  tls_.store(tlsContext != nullptr);
  listening_.store(true);
  asio::co_spawn(loop_, accept_loop(listener), asio::detached);
  co_return;
}

asio::awaitable<void> WebSocketServer::take_turn() {
  // Cancelling the timer wakes every waiter, so each must test again: the first sets changing_ and
  // the others go back to waiting.
  while (changing_) {
    if (!turn_) {
      turn_ = std::make_shared<asio::steady_timer>(loop_);
      // Never expires by itself; only end_turn's cancel ends the wait.
      turn_->expires_at(std::chrono::steady_clock::time_point::max());
    }
    auto turn = turn_;
    co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  changing_ = true;
}

void WebSocketServer::end_turn() {
  changing_ = false;
  if (turn_) turn_->cancel();  // the waiting ones look again; the first one goes
}

asio::awaitable<void> WebSocketServer::_stop() {
  co_await take_turn();
  try {
    co_await stop_listening(settings_.stop_grace);
  } catch (...) {
    // The turn is given back on failure as well; otherwise changing_ would stay true and block
    // every later stop and restart.
    end_turn();
    throw;
  }
  end_turn();
}

asio::awaitable<void> WebSocketServer::_restart() {
  co_await take_turn();
  try {
    co_await stop_listening(settings_.move_grace);
    int wanted = settings_.ws_port ? settings_.ws_port() : 8001;
    int port = settings_.choose_port ? settings_.choose_port(wanted) : wanted;
    co_await start(port);
  } catch (...) {
    end_turn();
    throw;
  }
  end_turn();
}

asio::awaitable<void> WebSocketServer::stop_listening(std::chrono::steady_clock::duration grace) {
  if (!listener_) co_return;
  std::cout << "Stopping WebSocket server..." << std::endl;
  auto listener = std::move(listener_);
  listener_.reset();
  // The accept loop and the serve coroutines hold this same listener, so the flag reaches them
  // even after listener_ is emptied. Set before the acceptor closes, it is already visible when
  // the pending accept is aborted.
  listener->stopped = true;
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
  listening_.store(false);

  // Each close runs as its own coroutine, so a slow client does not delay the others.
  for (const auto& connection : connections_) {
    asio::co_spawn(loop_, connection->close(1001, ""), asio::detached);
  }
  if (activeHandlers_ > 0) {
    auto done = std::make_shared<asio::steady_timer>(loop_);
    handlersDone_ = done;
    done->expires_after(grace);
    // Ends at the grace time or earlier, when handler_ended cancels the timer after the last
    // handler. The cancellation arrives as a result, not as an exception.
    co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    if (activeHandlers_ > 0) {
      // A client that never answers the close is dropped.
      for (const auto& connection : connections_) connection->abort();
      // The second wait has no time limit: it lasts until the aborted connections' handlers have
      // all returned, so none outlives the stop.
      done->expires_at(std::chrono::steady_clock::time_point::max());
      while (activeHandlers_ > 0) co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    handlersDone_.reset();
  }
  port_.store(-1);
  tls_.store(false);
}

void WebSocketServer::handler_ended() {
  if (activeHandlers_ > 0) --activeHandlers_;
  // handlersDone_ is set only while a stop is waiting; at other times reaching zero has no effect.
  if (activeHandlers_ == 0 && handlersDone_) handlersDone_->cancel();
}

asio::awaitable<void> WebSocketServer::accept_loop(std::shared_ptr<Listener> listener) {
  auto backoff = std::chrono::steady_clock::duration::zero();
  asio::steady_timer retry(loop_);
  while (!listener->stopped) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closing the acceptor aborts the pending accept, which is how a stop ends this loop.
      if (listener->stopped || ec == asio::error::operation_aborted) break;
      // Out of descriptors (or another passing failure): try again after a
      // pause that grows, logged once per run of failures.
      if (backoff == std::chrono::steady_clock::duration::zero()) {
        request_logger().error("WebSocket accept failed:", ec.message(), "; retrying");
        backoff = settings_.accept_retry_first;
      } else {
        // With the default settings the pauses are 50, 100, 200, 400 and 800 ms, then 1 s each, as
        // 1600 ms is capped.
        backoff = std::min(backoff * 2, settings_.accept_retry_max);
      }
      ++failedAccepts_;
      retry.expires_after(backoff);
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // One successful accept ends the run of failures: the next failure is logged again and starts
    // from the first pause.
    backoff = std::chrono::steady_clock::duration::zero();
    // A push goes out as it is written, not after the client's delayed
    // acknowledgement of the one before (some 40 ms).
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Spawned rather than awaited, so a slow handshake does not hold up the next accept.
    if (listener->tls) {
      asio::co_spawn(loop_, serve<WsTlsStream>(std::move(socket), listener), asio::detached);
    } else {
      asio::co_spawn(loop_, serve<WsPlainStream>(std::move(socket), listener), asio::detached);
    }
  }
}

}  // namespace quillon
