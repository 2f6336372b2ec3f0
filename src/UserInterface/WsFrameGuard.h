#pragma once
// A stream layer beneath Beast's WebSocket stream that passes on what the
// client sends through WsClientFrames: a message whose wire bytes pass the
// bound ends the read with asio's message_size error, and a forbidden close
// frame is mended before Beast reads it. Writes go straight through. Used on
// the WebSocket loop's thread only.
#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "UserInterface/WsClientFrames.h"

namespace quillon {

template <class Next>
class WsFrameGuard {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WsFrameGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

  next_layer_type& next_layer() { return next_; }
  const next_layer_type& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  // Wire bytes one message may take; nothing: any.
  void bound_message_bytes(std::optional<std::uint64_t> bound) { frames_.bound_message_bytes(bound); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer target;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp{*this, target},
                                                                                          token, next_);
  }

 private:
  // The bytes read from `next_`: box_[readyBegin_, readyEnd_) have been
  // followed and wait for Beast; box_[readyEnd_, end_) are not followed yet.
  // Bytes are followed as Beast asks for them, so a bound lifted between two
  // messages holds for the second no longer.
  struct ReadOp {
    WsFrameGuard& self;
    boost::asio::mutable_buffer target;
    enum { starting, reading, finishing } state = starting;
    boost::system::error_code result{};

    template <class Op>
    void operator()(Op& op, boost::system::error_code ec = {}, std::size_t n = 0) {
      WsFrameGuard& g = self;
      switch (state) {
        case starting:
          if (target.size() > 0 && !g.follow(result) && !result) return read_more(op);
          // Never completed inside the call that started it.
          state = finishing;
          boost::asio::post(g.next_.get_executor(), std::move(op));
          return;
        case reading:
          g.end_ += n;
          if (g.follow(result) || result) return finish(op);
          if (ec) return op.complete(ec, 0);
          return read_more(op);
        case finishing:
          return finish(op);
      }
    }

    template <class Op>
    void read_more(Op& op) {
      WsFrameGuard& g = self;
      // Nothing is ready: what waits moves to the front.
      std::memmove(g.box_.data(), g.box_.data() + g.readyEnd_, g.end_ - g.readyEnd_);
      g.end_ -= g.readyEnd_;
      g.readyBegin_ = g.readyEnd_ = 0;
      state = reading;
      g.next_.async_read_some(boost::asio::buffer(g.box_.data() + g.end_, g.box_.size() - g.end_), std::move(op));
    }

    template <class Op>
    void finish(Op& op) {
      if (result) return op.complete(result, 0);
      WsFrameGuard& g = self;
      const std::size_t n = std::min(target.size(), g.readyEnd_ - g.readyBegin_);
      if (n > 0) std::memcpy(target.data(), g.box_.data() + g.readyBegin_, n);
      g.readyBegin_ += n;
      op.complete({}, n);
    }
  };

  // Whether bytes are ready for Beast, following more when none are; a
  // message past the bound sets `failure`.
  bool follow(boost::system::error_code& failure) {
    if (readyBegin_ < readyEnd_) return true;
    const WsClientFrames::Verdict verdict = frames_.scan(box_.data() + readyEnd_, end_ - readyEnd_);
    end_ = readyEnd_ + verdict.end;
    readyEnd_ += verdict.passed;
    if (verdict.tooLarge) failure = boost::asio::error::message_size;
    return readyBegin_ < readyEnd_;
  }

  Next next_;
  WsClientFrames frames_;
  std::array<char, 16 * 1024> box_{};
  std::size_t readyBegin_ = 0;
  std::size_t readyEnd_ = 0;
  std::size_t end_ = 0;
};

// Closing the connection is the next layer's.
template <class Next, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WsFrameGuard<Next>& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class Next>
void teardown(boost::beast::role_type role, WsFrameGuard<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace quillon
