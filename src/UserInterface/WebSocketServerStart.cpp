/*
 * Puts the server, its loop, the saved channels and the channel actions together; the connection
 * handler holds `tamsa_socket` by reference, so that object must outlive the handler.
 */
#include "UserInterface/WebSocketServerStart.h"

namespace quillon {

std::unique_ptr<WebSocketServer> start_websocket_server(TamsaSocket& tamsa_socket, WsServerSettings settings,
                                                        const WsChannelActionsFactory& channelActions) {
  auto server = std::make_unique<WebSocketServer>(
      [&tamsa_socket](WsConnectionPtr connection) { return tamsa_socket.websocket_handler(std::move(connection)); },
      std::move(settings));
  // The loop and the channels are in place before the loop's thread starts.
  tamsa_socket.setAsyncloop(&server->loop());
  tamsa_socket.restore_channels();
  server->run_thread();
  if (channelActions) {
    for (auto& action : channelActions(tamsa_socket)) tamsa_socket.manager.appendAction(std::move(action));
  }
  return server;
}

}  // namespace quillon
