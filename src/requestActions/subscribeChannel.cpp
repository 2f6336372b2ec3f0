#include "requestActions/subscribeChannel.h"

#include <stdexcept>

#include "requestActions/WsChannelParam.h"

namespace quillon {
namespace {

bool has_subscriber_set(TamsaSocket& socket, const std::string& channel) {
  auto map = socket.channelClients();
  if (!map) return false;
  std::lock_guard lock(map->mutex);
  return map->channels.count(channel) > 0;
}

}  // namespace

subscribeWS::subscribeWS(TamsaSocket& socket)
    : Action("requestActions.subscribeWS.subscribeWS"), tamsaSocket(socket) {
  name = "subscribeChannel";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  wsOnly(true);
}

void subscribeWS::execute(Request& request, const ActionArgs& args) {
  WsConnectionPtr client = TamsaSocket::connection_of(args);
  // Periodic channel requests carry no connection.
  if (!client) throw std::runtime_error("no websocket in WS only action");

  auto value = ws_channel_param(request);
  if (!value) {
    request.errors.emplace_back(kChannelMissing);
    return;
  }
  auto channel = ws_channel_name(*value);
  if (!channel || !has_subscriber_set(tamsaSocket, *channel)) {
    request.errors.emplace_back("The channel doesn't exist. Subscribing to the 'main' channel.");
    channel = "main";
  }
  tamsaSocket.unsubsribeAll(client);
  tamsaSocket.subscribe(*channel, client);
}

}  // namespace quillon
