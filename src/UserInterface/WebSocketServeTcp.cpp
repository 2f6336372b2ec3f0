// The connections of WebSocketServer over plain TCP.
#include "UserInterface/WebSocketServeDefinition.h"

namespace quillon {

template boost::asio::awaitable<void> WebSocketServer::serve<WsPlainStream>(boost::asio::ip::tcp::socket socket,
                                                                            std::shared_ptr<Listener> listener);

}  // namespace quillon
