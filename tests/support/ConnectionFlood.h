#pragma once
// Peers that keep a door's connections busy: `count` connections spread
// over source addresses (127.0.0.x), each sending its opening bytes and then
// either nothing or one more byte per `dripPeriod`, and each opened again as
// soon as the server closes it. Runs on a thread of its own until destroyed.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillon::test {

struct FloodOptions {
  int port = 0;
  int count = 64;
  std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // Sent at once on every connection (an HTTP head, a WebSocket upgrade).
  std::string opening;
  // Then sent one byte at a time, one per period; empty: silent.
  std::string drip;
  std::chrono::milliseconds dripPeriod{1000};
};

class ConnectionFlood {
 public:
  explicit ConnectionFlood(FloodOptions options) : options_(std::move(options)) {
    for (int i = 0; i < options_.count; ++i) {
      auto peer = std::make_shared<Peer>(ioc_, options_.sources[static_cast<std::size_t>(i) % options_.sources.size()]);
      peers_.push_back(peer);
      open(peer);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ConnectionFlood() {
    boost::asio::post(ioc_, [this] {
      for (auto& peer : peers_) peer->stop();
    });
    guard_.reset();  // the loop ends once every peer has stopped
    thread_.join();
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Connections the server has closed (each opened again since).
  std::size_t closedByServer() const { return closed_.load(); }
  // Connections open now (connected and not yet closed).
  std::size_t openNow() const { return open_.load(); }

 private:
  struct Peer {
    Peer(boost::asio::io_context& ioc, std::string from) : socket(ioc), timer(ioc), source(std::move(from)) {}
    void stop() {
      stopped = true;
      boost::system::error_code ignored;
      timer.cancel();
      socket.close(ignored);
    }
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    std::string source;
    std::array<char, 4096> sink{};
    std::size_t dripped = 0;
    bool connected = false;
    bool stopped = false;
  };
  using PeerPtr = std::shared_ptr<Peer>;

  void open(const PeerPtr& peer) {
    namespace asio = boost::asio;
    if (peer->stopped) return;
    boost::system::error_code ec;
    peer->socket.close(ec);
    peer->socket.open(asio::ip::tcp::v4(), ec);
    if (!ec) peer->socket.bind({asio::ip::make_address(peer->source), 0}, ec);
    if (ec) return again(peer);
    const asio::ip::tcp::endpoint door(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options_.port));
    peer->socket.async_connect(door, [this, peer](boost::system::error_code failed) {
      if (peer->stopped) return;
      if (failed) return again(peer);
      peer->connected = true;
      peer->dripped = 0;
      ++open_;
      if (!options_.opening.empty()) {
        asio::async_write(peer->socket, asio::buffer(options_.opening), [](boost::system::error_code, std::size_t) {});
      }
      read(peer);
      drip(peer);
    });
  }
  // A refused or failed connect is tried again shortly, not in a spin.
  void again(const PeerPtr& peer) {
    peer->timer.expires_after(std::chrono::milliseconds(20));
    peer->timer.async_wait([this, peer](boost::system::error_code ec) {
      if (!ec) open(peer);
    });
  }
  // Whatever the server says is swallowed; its close opens the next one.
  void read(const PeerPtr& peer) {
    peer->socket.async_read_some(boost::asio::buffer(peer->sink), [this, peer](boost::system::error_code ec, std::size_t) {
      if (peer->stopped) return;
      if (!ec) return read(peer);
      if (peer->connected) {
        peer->connected = false;
        --open_;
        ++closed_;
      }
      peer->timer.cancel();
      open(peer);
    });
  }
  void drip(const PeerPtr& peer) {
    if (options_.drip.empty() || peer->dripped >= options_.drip.size()) return;
    peer->timer.expires_after(options_.dripPeriod);
    peer->timer.async_wait([this, peer](boost::system::error_code ec) {
      if (ec || peer->stopped || !peer->connected) return;
      const std::size_t at = peer->dripped++;
      boost::asio::async_write(peer->socket, boost::asio::buffer(options_.drip.data() + at, 1),
                               [](boost::system::error_code, std::size_t) {});
      drip(peer);
    });
  }

  FloodOptions options_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{boost::asio::make_work_guard(ioc_)};
  std::vector<PeerPtr> peers_;
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

}  // namespace quillon::test
