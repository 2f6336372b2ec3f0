#pragma once
// The three WebSocket channel actions, in table order, for
// start_websocket_server's factory.
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/TamsaSocket.h"
#include "core/Config.h"

namespace quillon {

// `cfg` must be the configuration whose channel map backs the socket's
// channel store.
std::vector<ActionPtr> make_ws_channel_actions(TamsaSocket& tamsaSocket, Config& cfg = config());

}  // namespace quillon
