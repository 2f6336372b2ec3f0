#pragma once
// The sending side of WebSocket channels: per channel name, the set of
// connections subscribed to it. The map is shared with TamsaSocket and
// guarded by one lock, since channel actions run on workers; sends
// themselves happen on the loop only.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "UserInterface/WsConnection.h"
#include "UserInterface/sendToChannelInterface.h"

namespace quillon {

struct WsChannelClients {
  mutable std::mutex mutex;
  std::map<std::string, std::set<WsConnectionPtr>> channels;
};

class WebsocketSend : public sendToChannelInterface {
 public:
  explicit WebsocketSend(std::shared_ptr<WsChannelClients> channelClients);

  // Queues `data` to every subscriber of the channel at this moment. Each
  // connection has its own write queue, so a client that stops reading
  // never holds up the others.
  boost::asio::awaitable<void> send(std::string data, std::string channel) override;
  bool isEmpty(const std::string& channel) override;

  // The subscribers of a channel now (a copy); none for an unknown one.
  std::set<WsConnectionPtr> snapshot(const std::string& channel) const;
  // Sends to the given connections; failures are logged, never thrown.
  static void deliver(const std::set<WsConnectionPtr>& clients, const std::string& data, const char* failureLine);

  const std::shared_ptr<WsChannelClients>& channelClients() const { return channelClients_; }
  void channelClients(std::shared_ptr<WsChannelClients> value) { channelClients_ = std::move(value); }

 private:
  std::shared_ptr<WsChannelClients> channelClients_;
};

// The data of a failed send as a log shows it: credentials masked.
std::string masked_message_text(const std::string& data);

}  // namespace quillon
