#pragma once
// One accepted WebSocket connection as the client manager sees it. All
// members are used on the WebSocket loop's thread only.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/WhoMayCall.h"

namespace quillon {

struct WsMessage {
  std::string data;
  bool binary = false;
};

// The connection is closed: `code` is the peer's close code, 1006 when it
// went away without a close frame.
class WsClosedError : public std::runtime_error {
 public:
  WsClosedError(int code, std::string reason)
      : std::runtime_error("connection closed: " + std::to_string(code) + (reason.empty() ? "" : " " + reason)),
        code(code),
        reason(std::move(reason)) {}
  int code;
  std::string reason;
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  virtual ~WsConnection() = default;

  virtual std::string remote_host() const = 0;
  virtual unsigned short remote_port() const = 0;
  // A header of the opening (upgrade) request; empty when absent.
  virtual std::string header(std::string_view name) const = 0;

  // The next message. Throws WsClosedError once the connection is closed
  // and no message is left. With a deadline, nothing comes back when it
  // passes first.
  virtual boost::asio::awaitable<std::optional<WsMessage>> receive(
      std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt) = 0;
  // Queues one message behind the earlier ones and waits until it is
  // written. Throws WsClosedError when the connection closes first.
  virtual boost::asio::awaitable<void> send(std::string data, bool binary = false) = 0;
  // Queues one message without waiting (pushes, broadcasts). A client whose
  // queue has grown past its limit is dropped; returns false then, or when
  // the connection is closed.
  virtual bool push(std::string data, bool binary = false) = 0;
  // The closing handshake with `code` and `reason`, behind queued messages.
  virtual boost::asio::awaitable<void> close(int code, std::string reason) = 0;
  // Drops the connection at once (no closing handshake).
  virtual void abort() = 0;
  virtual bool is_open() const = 0;
  // The connection is admitted: from now on it may send messages up to the
  // full bound. Before, it may send one small message (its sign-in) at a
  // time.
  virtual void allow_large_messages() {}

  // Sign-in of this connection, set by the connection handler: the token it
  // signed in with (cookie, token message or login), empty when exempt.
  std::string signInToken;
  bool signedIn = false;
  // Whose page opened the connection, judged at the opening request.
  CallerSite site = CallerSite::noOrigin;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

}  // namespace quillon
