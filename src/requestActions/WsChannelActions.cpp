/*
 * Makes new action objects on each call; subscribing and deleting share the socket, listing and
 * deleting share the configuration.
 */
#include "requestActions/WsChannelActions.h"

#include "requestActions/deleteChannel.h"
#include "requestActions/getChannelList.h"
#include "requestActions/subscribeChannel.h"

namespace quillon {

std::vector<ActionPtr> make_ws_channel_actions(TamsaSocket& tamsaSocket, Config& cfg) {
  return {std::make_shared<subscribeWS>(tamsaSocket), std::make_shared<wsChannelList>(cfg),
          std::make_shared<deleteWSChannel>(tamsaSocket, cfg)};
}

}  // namespace quillon
