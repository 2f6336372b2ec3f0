#pragma once
// Builds the one WebSocket server at start-up and wires it to the client
// manager. The listening socket opens on the first restart().
#include <functional>
#include <memory>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/WebSocketServer.h"

namespace quillon {

// The WebSocket channel actions ("subscribeChannel", "getChannelList",
// "deleteChannel"), built on the client manager by the layer that has them.
using WsChannelActionsFactory = std::function<std::vector<ActionPtr>(TamsaSocket&)>;

// Gives the server's loop to `tamsa_socket`, restores the saved channels,
// starts the loop's thread (returning once it runs) and appends the channel
// actions to the dispatcher's table.
std::unique_ptr<WebSocketServer> start_websocket_server(TamsaSocket& tamsa_socket, WsServerSettings settings = {},
                                                        const WsChannelActionsFactory& channelActions = {});

}  // namespace quillon
