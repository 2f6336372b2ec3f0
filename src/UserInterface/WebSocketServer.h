#pragma once
// The listening side of the WebSocket API. It owns one event loop, run by
// its own thread for the life of the process; connection handlers, the
// WebSocket channels and the server's own start and stop all run on it.
// Other threads reach it only through stop()/restart() (asio::post).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "UserInterface/AdmissionSettings.h"
#include "UserInterface/BeastWsConnection.h"
#include "UserInterface/WsConnection.h"

namespace quillon {

struct WsServerSettings {
  std::string address = "0.0.0.0";
  // Relative to the working directory; TLS when both exist at a start.
  std::string cert_path = "certificates/cert.pem";
  std::string key_path = "certificates/key.pem";
  // The setting "wsPort", read at every restart.
  std::function<int()> ws_port = [] { return 8001; };
  // The first free port from the given one (the host's port search).
  std::function<int(int)> choose_port = [](int port) { return port; };
  WsConnectionLimits limits;
  // The bytes its connections hold for messages and replies, in sum.
  DoorMemory memory = kWebSocketMemory;
  // How long stopping waits for clients to finish the closing handshake
  // before dropping them.
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
  // The same when the server moves (restart): short, since the new port
  // waits for it.
  std::chrono::steady_clock::duration move_grace = std::chrono::seconds(1);
  // After a failed accept the next try waits this long, doubling up to the maximum.
  std::chrono::steady_clock::duration accept_retry_first = std::chrono::milliseconds(50);
  std::chrono::steady_clock::duration accept_retry_max = std::chrono::seconds(1);
};

class WebSocketServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(WsConnectionPtr)>;

  explicit WebSocketServer(Handler handler, WsServerSettings settings = {});
  ~WebSocketServer();
  WebSocketServer(const WebSocketServer&) = delete;
  WebSocketServer& operator=(const WebSocketServer&) = delete;

  boost::asio::io_context& loop() { return loop_; }

  // Starts the loop's thread; returns once the loop runs.
  void run_thread();
  // Ends the loop and joins its thread (tests and orderly exit only).
  void shutdown();

  // From any thread; return at once. Work submitted before the loop runs
  // waits in its queue, so a first restart is never lost. Stops and
  // restarts take turns: one ends before the next begins.
  void stop();
  void restart();
  // The same, returning once done; from any thread but the loop's, once
  // the loop runs. The restart tells whether the server listens.
  void stop_and_wait();
  bool restart_and_wait();

  // The port of the current or last attempted start; none after a stop.
  std::optional<int> port() const;
  bool listening() const { return listening_.load(); }
  bool tls() const { return tls_.load(); }
  // Accepts that failed (say, no descriptors left) and were tried again.
  std::size_t failedAccepts() const { return failedAccepts_.load(); }

  // On the loop.
  boost::asio::awaitable<void> start(int port);
  boost::asio::awaitable<void> _stop();
  boost::asio::awaitable<void> _restart();

 private:
  struct Listener;
  // One stop or restart at a time on the loop.
  boost::asio::awaitable<void> take_turn();
  void end_turn();
  boost::asio::awaitable<void> stop_listening(std::chrono::steady_clock::duration grace);
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener);
  template <class Stream>
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, std::shared_ptr<Listener> listener);
  void handler_ended();

  Handler handler_;
  WsServerSettings settings_;
  boost::asio::io_context loop_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;

  std::shared_ptr<Listener> listener_;
  std::set<WsConnectionPtr> connections_;
  std::size_t activeHandlers_ = 0;
  std::shared_ptr<boost::asio::steady_timer> handlersDone_;
  // Loop only: a stop or restart is running; the others wait on the timer.
  bool changing_ = false;
  std::shared_ptr<boost::asio::steady_timer> turn_;
  std::atomic<int> port_{-1};
  std::atomic<bool> listening_{false};
  std::atomic<bool> tls_{false};
  std::atomic<std::size_t> failedAccepts_{0};
};

}  // namespace quillon
