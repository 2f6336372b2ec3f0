#pragma once
// The byte link to one instrument. Concrete links (serial, TCP, USB, docked,
// logging wrapper, scripted) derive from it. Replies and commands are byte
// strings held in std::string. Time-outs are milliseconds.
#include <string>
#include <string_view>
#include <type_traits>

#include "Device/links/connectionEnum.h"

namespace quillon {

class ConnectionInterface {
 public:
  // Throws std::invalid_argument "bufferSize must be positive".
  explicit ConnectionInterface(int defaultTimeout = 1000, int bufferSize = 64);
  virtual ~ConnectionInterface() = default;
  ConnectionInterface(const ConnectionInterface&) = delete;
  ConnectionInterface& operator=(const ConnectionInterface&) = delete;

  // Used only inside a transaction the caller holds.
  virtual void write(std::string_view command, int timeout, bool add_to_Log = true) = 0;
  // One chunk (at most bufferSize bytes on links that use read_single below);
  // empty is a valid result.
  virtual std::string read(int timeout) = 0;
  virtual void begin_transaction() = 0;
  // Waits 4 ms, then releases the transaction lock.
  virtual void end_transaction() = 0;

  // One command and its whole reply, in a transaction of its own. Never empty.
  virtual std::string read_single(const std::string& command, bool add_to_Log = true, int timeout = 5000);
  // True when the first two characters of command and response match.
  virtual bool checkResponse(std::string_view command, std::string_view response);
  // read_single as text, accepted by checkResponse; any failure after the
  // exchange clears the queue and becomes ChainedError "reading single".
  virtual std::string read_singleStr(const std::string& command, bool add_to_Log = true, int timeout = 5000);
  // Discards unread input. Called outside any transaction.
  virtual void clear_queue() = 0;
  // About how fast the link carries bytes; long reads set their whole-read
  // deadline from it. The default is that of a 115200 baud serial line.
  virtual double nominal_bytes_per_second() const { return 11520.0; }
  // After an empty read: Disconnected (the link closed) when the instrument
  // closed its side, so a framed reply it cut off names the disconnect.
  virtual void throw_if_peer_closed() {}

  int defaultTimeout;
  int bufferSize;
  connectionEnum con_type = connectionEnum::UNDEFINED;
};

// Runs `body` inside one transaction of `link`. The transaction is ended once,
// whether body returns or throws.
template <class Body>
auto in_transaction(ConnectionInterface& link, Body&& body) -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  link.begin_transaction();
  if constexpr (std::is_void_v<Result>) {
    try {
      body();
    } catch (...) {
      link.end_transaction();
      throw;
    }
    link.end_transaction();
  } else {
    Result result = [&]() -> Result {
      try {
        return body();
      } catch (...) {
        link.end_transaction();
        throw;
      }
    }();
    link.end_transaction();
    return result;
  }
}

// True when `bytes` is valid UTF-8 (strict: no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

}  // namespace quillon
