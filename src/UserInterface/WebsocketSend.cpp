/*
 * Pushes a message to a channel's subscribers from a copy of their set, so the map's lock is let
 * go before the first push. A push that fails is logged and the remaining clients are still
 * served.
 */
#include "UserInterface/WebsocketSend.h"

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"

namespace quillon {

WebsocketSend::WebsocketSend(std::shared_ptr<WsChannelClients> channelClients)
    : channelClients_(std::move(channelClients)) {
  // The lookups lock through this pointer, so null is replaced by an empty map.
  if (!channelClients_) channelClients_ = std::make_shared<WsChannelClients>();
}

std::set<WsConnectionPtr> WebsocketSend::snapshot(const std::string& channel) const {
  MutexLock lock(channelClients_->mutex);
  auto it = channelClients_->channels.find(channel);
  if (it == channelClients_->channels.end()) return {};
  return it->second;
}

// Data that does not parse cannot be masked, so only its size is shown: 12 such bytes give "<12
// bytes>".
std::string masked_message_text(const std::string& data) {
  try {
    return masked_text(parse_json_text(data, kJsonWalkDepthLimit, kNoJsonContainerLimit));
  } catch (const std::exception&) {
    return "<" + std::to_string(data.size()) + " bytes>";
  }
}

void WebsocketSend::deliver(const std::set<WsConnectionPtr>& clients, const std::string& data, const char* failureLine) {
  for (const auto& client : clients) {
    try {
      // A push that returns false is thrown so that it reaches the same log line as one that
      // throws.
      if (!client->push(data)) throw WsClosedError(1006, "");
    } catch (const std::exception& e) {
      request_logger().error(std::string(failureLine) + masked_message_text(data), e.what());
    }
  }
}

boost::asio::awaitable<void> WebsocketSend::send(std::string data, std::string channel) {
  try {
    deliver(snapshot(channel), data, "error sending websocket message: ");
  } catch (const std::exception& e) {
    request_logger().error("Error send to all", e.what());
  }
  co_return;
}

// A channel left with an empty set counts the same as an unknown one.
bool WebsocketSend::isEmpty(const std::string& channel) {
  MutexLock lock(channelClients_->mutex);
  auto it = channelClients_->channels.find(channel);
  return it == channelClients_->channels.end() || it->second.empty();
}

}  // namespace quillon
