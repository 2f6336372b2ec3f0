#pragma once
// The Beast side of one WebSocket connection: a reader that keeps reading
// (so pings and pongs flow while a request is being handled), an inbox for
// the handler, and a write queue, since Beast allows one write in flight.
// Everything runs on the one loop thread; no locks.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "UserInterface/AdmissionSettings.h"
#include "UserInterface/MemoryBudget.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/WsConnection.h"
#include "UserInterface/WsFrameGuard.h"
#include "core/Logger.h"

namespace quillon {

struct WsConnectionLimits {
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(10);
  // The opening handshake of a connection that has not signed in yet.
  std::chrono::steady_clock::duration handshake_timeout = kUnfinishedDeadline;
  std::size_t max_message_bytes = 1048576;
  // A message before the connection is admitted (a sign-in takes a few
  // hundred bytes): larger ones close the connection unread. The bound on
  // its wire bytes leaves room for any honest framing and compression's own
  // bytes; a compressed message is bounded by both.
  std::size_t unadmitted_message_bytes = 64 * 1024;
  std::size_t unadmitted_wire_bytes = 68 * 1024;
  // Messages waiting for the handler before the reader pauses.
  std::size_t max_inbox = 64;
  // Pushes waiting to be written before the client is dropped as stuck.
  std::size_t max_queued_messages = 256;
  std::size_t max_queued_bytes = 32u << 20;
  // The door's budget (the server's, shared by all its connections): the
  // messages waiting for the handler and the replies and pushes waiting to
  // be written count against it. None: not counted.
  std::shared_ptr<MemoryBudget> memory;
};

template <class Stream>
class BeastWsConnection : public WsConnection {
 public:
  using WsStream = boost::beast::websocket::stream<WsFrameGuard<Stream>>;
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  BeastWsConnection(WsStream&& ws, Request upgrade, WsConnectionLimits limits)
      : ws_(std::move(ws)),
        upgrade_(std::move(upgrade)),
        limits_(limits),
        inboxSignal_(ws_.get_executor()),
        spaceSignal_(ws_.get_executor()),
        admitSignal_(ws_.get_executor()),
        inFlight_(limits_.memory) {
    boost::system::error_code ec;
    auto ep = boost::beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) {
      host_ = ep.address().to_string();
      port_ = ep.port();
    }
    inboxSignal_.expires_at(std::chrono::steady_clock::time_point::max());
    admitSignal_.expires_at(std::chrono::steady_clock::time_point::max());
    ws_.read_message_max(limits_.unadmitted_message_bytes);
    ws_.next_layer().bound_message_bytes(limits_.unadmitted_wire_bytes);
    spaceSignal_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Starts the reader; call once, after the opening handshake.
  void start_reading() {
    boost::asio::co_spawn(ws_.get_executor(), read_loop(std::static_pointer_cast<BeastWsConnection>(shared_from_this())),
                          boost::asio::detached);
  }

  std::string remote_host() const override { return host_; }
  unsigned short remote_port() const override { return port_; }
  std::string header(std::string_view name) const override {
    auto it = upgrade_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == upgrade_.end()) return {};
    return std::string(it->value());
  }

  boost::asio::awaitable<std::optional<WsMessage>> receive(
      std::optional<std::chrono::steady_clock::duration> deadline) override {
    namespace asio = boost::asio;
    auto self = shared_from_this();
    std::shared_ptr<asio::steady_timer> deadlineTimer;
    auto expired = std::make_shared<bool>(false);
    if (deadline) {
      deadlineTimer = std::make_shared<asio::steady_timer>(ws_.get_executor(), *deadline);
      deadlineTimer->async_wait([this, self, expired](boost::system::error_code ec) {
        if (!ec) {
          *expired = true;
          inboxSignal_.cancel();
        }
      });
    }
    while (inbox_.empty() && !readEnded_ && !*expired) {
      co_await inboxSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (deadlineTimer) deadlineTimer->cancel();
    if (!inbox_.empty()) {
      WsMessage message = std::move(inbox_.front());
      inbox_.pop_front();
      uncount(message.data.size());
      spaceSignal_.cancel();
      co_return message;
    }
    if (readEnded_) throw WsClosedError(closeCode_, closeReason_);
    co_return std::nullopt;
  }

  boost::asio::awaitable<void> send(std::string data, bool binary) override {
    namespace asio = boost::asio;
    if (!writable()) throw WsClosedError(closeCode_, closeReason_);
    if (!count(data.size())) {
      request_logger().warning("WebSocket client", host_, "is sent a reply while the door's memory is full; dropping it");
      abort();
      throw WsClosedError(closeCode_, closeReason_);
    }
    auto done = std::make_shared<Done>(ws_.get_executor());
    queuedBytes_ += data.size();
    queue_.push_back(Item{std::move(data), binary, false, 0, {}, done});
    kick_writer();
    while (!done->finished) co_await done->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    if (done->failed) throw WsClosedError(closeCode_, closeReason_);
  }

  bool push(std::string data, bool binary) override {
    if (!writable()) return false;
    if (queue_.size() >= limits_.max_queued_messages || queuedBytes_ + data.size() > limits_.max_queued_bytes ||
        !count(data.size())) {
      request_logger().repeatable_warning("WebSocket client " + host_, "Not reading",
                                          join_log_parts("WebSocket client", host_, "is not reading; dropping it"));
      abort();
      return false;
    }
    queuedBytes_ += data.size();
    queue_.push_back(Item{std::move(data), binary, false, 0, {}, nullptr});
    kick_writer();
    return true;
  }

  boost::asio::awaitable<void> close(int code, std::string reason) override {
    namespace asio = boost::asio;
    if (!writable()) co_return;
    closing_ = true;
    admitSignal_.cancel();
    auto done = std::make_shared<Done>(ws_.get_executor());
    queue_.push_back(Item{{}, false, true, code, std::move(reason), done});
    kick_writer();
    while (!done->finished) co_await done->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void abort() override {
    aborted_ = true;
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    boost::beast::get_lowest_layer(ws_).socket().close(ignored);
    fail_queue();
  }

  bool is_open() const override { return !readEnded_ && !aborted_ && !writeFailed_ && !closing_; }

  void allow_large_messages() override {
    largeAllowed_ = true;
    ws_.read_message_max(limits_.max_message_bytes);
    ws_.next_layer().bound_message_bytes(std::nullopt);
    admitSignal_.cancel();
  }

 private:
  struct Done {
    explicit Done(const boost::asio::any_io_executor& ex) : signal(ex) {
      signal.expires_at(std::chrono::steady_clock::time_point::max());
    }
    boost::asio::steady_timer signal;
    bool finished = false;
    bool failed = false;
  };
  struct Item {
    std::string data;
    bool binary;
    bool isClose;
    int code;
    std::string reason;
    std::shared_ptr<Done> done;
  };

  // The door's budget, without waiting: the loop never blocks.
  bool count(std::size_t bytes) { return !limits_.memory || inFlight_.grow(bytes, std::chrono::milliseconds(0)); }
  void uncount(std::size_t bytes) { inFlight_.shrink_to(inFlight_.bytes() - std::min(bytes, inFlight_.bytes())); }

  bool writable() const { return !aborted_ && !writeFailed_ && !closing_ && !closeSent_; }

  void kick_writer() {
    if (writing_) return;
    writing_ = true;
    boost::asio::co_spawn(ws_.get_executor(), write_loop(std::static_pointer_cast<BeastWsConnection>(shared_from_this())),
                          boost::asio::detached);
  }

  static void finish(const std::shared_ptr<Done>& done, bool failed) {
    if (!done) return;
    done->finished = true;
    done->failed = failed;
    done->signal.cancel();
  }

  void fail_queue() {
    admitSignal_.cancel();  // a reader waiting for admission reads on, to its end
    for (auto& item : queue_) {
      uncount(item.data.size());
      finish(item.done, !item.isClose);
    }
    queue_.clear();
    queuedBytes_ = 0;
  }

  static boost::asio::awaitable<void> write_loop(std::shared_ptr<BeastWsConnection> self) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    while (!self->queue_.empty() && !self->aborted_) {
      // Taken out of the queue first, so a drop meanwhile never frees the
      // bytes Beast is writing.
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queuedBytes_ -= std::min(self->queuedBytes_, item.data.size());
      boost::system::error_code ec;
      if (item.isClose) {
        websocket::close_reason reason(static_cast<std::uint16_t>(item.code));
        reason.reason = item.reason;
        self->closeSent_ = true;
        std::tie(ec) = co_await self->ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
      } else {
        self->ws_.binary(item.binary);
        std::size_t written = 0;
        std::tie(ec, written) =
            co_await self->ws_.async_write(asio::buffer(item.data), asio::as_tuple(asio::use_awaitable));
      }
      self->uncount(item.data.size());
      if (ec && !item.isClose) {
        self->writeFailed_ = true;
        finish(item.done, true);
        self->fail_queue();
        break;
      }
      finish(item.done, false);
    }
    self->writing_ = false;
  }

  static boost::asio::awaitable<void> read_loop(std::shared_ptr<BeastWsConnection> self) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    for (;;) {
      while (self->inbox_.size() >= self->limits_.max_inbox && !self->aborted_) {
        co_await self->spaceSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Before admission one message is read at a time, under the small
      // bound: the next waits until the handler has judged the first.
      while (self->messagesRead_ > 0 && !self->largeAllowed_ && !self->aborted_ && !self->closing_ &&
             !self->writeFailed_) {
        co_await self->admitSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      boost::beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == websocket::error::closed) {
          self->closeCode_ = self->ws_.reason().code;
          self->closeReason_ = std::string(self->ws_.reason().reason.c_str());
          if (self->closeCode_ == 0) self->closeCode_ = 1005;
        } else {
          if (ec == websocket::error::message_too_big) {
            request_logger().repeatable_warning(
                "WebSocket client " + self->host_, "Message over the bound",
                join_log_parts("WebSocket client", self->host_, "sent a message over",
                               self->largeAllowed_ ? self->limits_.max_message_bytes
                                                   : self->limits_.unadmitted_message_bytes,
                               "bytes; closed unread"));
          } else if (ec == asio::error::message_size) {
            request_logger().repeatable_warning(
                "WebSocket client " + self->host_, "Message over the wire bound",
                join_log_parts("WebSocket client", self->host_, "sent a message over", self->limits_.unadmitted_wire_bytes,
                               "bytes on the wire before admission; closed unread"));
          }
          self->closeCode_ = 1006;
          self->closeReason_.clear();
        }
        break;
      }
      ++self->messagesRead_;
      if (!self->count(buffer.size())) {
        request_logger().repeatable_warning(
            "the WebSocket door", "No memory left",
            join_log_parts("WebSocket client", self->host_, "sent a message while the door's memory is full; closing (1013)"));
        buffer.clear();
        buffer.shrink_to_fit();
        co_await self->close(1013, "Server busy: no memory left, try again shortly");
        continue;
      }
      self->inbox_.push_back(WsMessage{boost::beast::buffers_to_string(buffer.data()), !self->ws_.got_text()});
      self->inboxSignal_.cancel();
    }
    self->readEnded_ = true;
    self->inboxSignal_.cancel();
    // Nothing more can be written once the peer is gone for good.
    if (!self->closeSent_ && self->closeCode_ == 1006) {
      self->writeFailed_ = true;
      self->fail_queue();
    }
  }

  WsStream ws_;
  Request upgrade_;
  WsConnectionLimits limits_;
  std::string host_;
  unsigned short port_ = 0;

  std::deque<WsMessage> inbox_;
  boost::asio::steady_timer inboxSignal_;
  boost::asio::steady_timer spaceSignal_;
  bool readEnded_ = false;
  boost::asio::steady_timer admitSignal_;
  bool largeAllowed_ = false;
  std::size_t messagesRead_ = 0;
  int closeCode_ = 1006;
  std::string closeReason_;

  // This connection's share of the door's budget: its inbox and its queue.
  MemoryBudget::Reservation inFlight_;
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool writeFailed_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool aborted_ = false;
};

}  // namespace quillon
