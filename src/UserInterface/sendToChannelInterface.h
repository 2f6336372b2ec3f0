#pragma once
// The sending side of a channel: a broker hands each reply to it and asks
// it first whether anybody listens.
#include <boost/asio/awaitable.hpp>
#include <string>

namespace quillon {

class sendToChannelInterface {
 public:
  virtual ~sendToChannelInterface() = default;
  // Delivers `data` to the channel's receivers; awaited on the broker's loop.
  virtual boost::asio::awaitable<void> send(std::string data, std::string channel);
  // True when nothing would receive data sent to `channel` now. The base
  // counts every channel as listened to.
  virtual bool isEmpty(const std::string& channel);
};

}  // namespace quillon
