/*
 * Connects and shakes hands synchronously in the constructor, then leaves the stream to a worker
 * thread that runs the io_context. From then on send, close and the destructor post their work to
 * that thread instead of touching the stream themselves. A chain of reads fills the inbox and
 * records the closing under one mutex, and next, collect and wait_closed sleep on the condition
 * variable it signals.
 */
#pragma once
// A Beast WebSocket client for tests, on its own thread: it keeps reading
// (unless told not to) and hands messages over through a queue.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillon::test {

struct WsClientOptions {
  std::string bindAddress;  // source address, e.g. "127.0.0.2"
  std::string cookie;
  std::string origin;
  std::string host;  // Host header; default "127.0.0.1:<port>"
  bool read = true;  // false: never read (a client that stops reading)
  // 0 keeps the system's default size.
  int receiveBuffer = 0;
};

class WsTestClient {
 public:
  using clock = std::chrono::steady_clock;

  explicit WsTestClient(int port, WsClientOptions options = {}) : ws_(ioc_) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    auto& socket = boost::beast::get_lowest_layer(ws_).socket();
    socket.open(asio::ip::tcp::v4());
    // Set before connect, because TCP agrees on the window scale while the connection is being set
    // up.
    if (options.receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receiveBuffer));
    // Port 0 leaves the choice of the source port to the kernel; local_port() tells it afterwards.
    if (!options.bindAddress.empty()) socket.bind({asio::ip::make_address(options.bindAddress), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    // The options are captured by value because the stream keeps the decorator beyond this
    // statement.
    ws_.set_option(websocket::stream_base::decorator([options](websocket::request_type& request) {
      if (!options.cookie.empty()) request.set(boost::beast::http::field::cookie, options.cookie);
      if (!options.origin.empty()) request.set(boost::beast::http::field::origin, options.origin);
    }));
    ws_.handshake(options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host, "/");
    local_ = socket.local_endpoint().address().to_string();
    localPort_ = socket.local_endpoint().port();
    // Started before the thread exists, so the constructor and a read handler never use the stream
    // at the same time.
    if (options.read) start_read();
    thread_ = std::thread([this] {
      // Without the guard run() would return as soon as no handler is pending, as with read =
      // false, and a send() posted later would wait forever.
      auto guard = boost::asio::make_work_guard(ioc_);
      ioc_.run();
    });
  }

  ~WsTestClient() {
    // The socket is closed on the thread that uses it, and stop() is needed because the work guard
    // would otherwise keep run() going and join() waiting.
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
      ioc_.stop();
    });
    thread_.join();
  }

  std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Messages that arrived before the closing are still handed out after it. An empty result
    // therefore means either a time-out or a closed connection with nothing left in the inbox.
    if (!changed_.wait_for(lock, timeout, [&] { return !inbox_.empty() || closed_; })) return std::nullopt;
    if (inbox_.empty()) return std::nullopt;
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    return message;
  }

  // Every message that arrives within `window`.
  std::vector<std::string> collect(std::chrono::milliseconds window) {
    std::vector<std::string> out;
    auto end = clock::now() + window;
    for (;;) {
      // The cast cuts to whole milliseconds, so a remainder of 0.4 ms counts as 0 and ends the
      // loop.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
      if (left.count() <= 0) break;
      auto message = next(left);
      if (message) out.push_back(std::move(*message));
    }
    return out;
  }

  // Waits until the server has closed; the close code, or -1 on time-out.
  int wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Only the read handler sets closed_, so a client made with read = false always gets -1 here.
    if (!changed_.wait_for(lock, timeout, [&] { return closed_; })) return -1;
    return closeCode_;
  }
  std::string close_reason() {
    std::lock_guard lock(mutex_);
    return closeReason_;
  }

  void send(const std::string& text, bool binary = false) {
    std::promise<void> done;
    // Capturing locals by reference works because the caller stays in this method until the
    // promise is set, whether or not the write succeeded.
    boost::asio::post(ioc_, [&] {
      boost::system::error_code ec;
      ws_.binary(binary);
      ws_.write(boost::asio::buffer(text), ec);
      done.set_value();
    });
    done.get_future().wait();
  }

  void close(int code) {
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      ws_.async_close(boost::beast::websocket::close_reason(static_cast<std::uint16_t>(code)),
                      [&done](boost::system::error_code) { done.set_value(); });
    });
    done.get_future().wait_for(std::chrono::seconds(5));
  }

  const std::string& local_address() const { return local_; }
  unsigned short local_port() const { return localPort_; }

 private:
  void start_read() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      std::lock_guard lock(mutex_);
      if (ec) {
        closed_ = true;
        if (ec == boost::beast::websocket::error::closed) {
          closeCode_ = ws_.reason().code;
          closeReason_ = std::string(ws_.reason().reason.c_str());
        } else {
          // 1006 is the WebSocket code for a connection that ended without a close frame; it is
          // never sent on the wire.
          closeCode_ = 1006;
        }
        changed_.notify_all();
        return;
      }
      inbox_.push_back(boost::beast::buffers_to_string(buffer_.data()));
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer_.consume(buffer_.size());
      changed_.notify_all();
      // Asio never runs the handler inside the initiating call, so starting the next read with the
      // mutex held does not lock it twice.
      start_read();
    });
  }

  // Declared before the stream that is built on it, so it is constructed first and destroyed last.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  std::thread thread_;
  std::string local_;
  unsigned short localPort_ = 0;
  // Guards inbox_, closed_, closeCode_ and closeReason_, which the worker thread writes and the
  // test thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> inbox_;
  bool closed_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

}  // namespace quillon::test
