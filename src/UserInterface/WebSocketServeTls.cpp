// The connections of WebSocketServer over TLS.
#include "UserInterface/WebSocketServeDefinition.h"

namespace quillon {

template boost::asio::awaitable<void> WebSocketServer::serve<WsTlsStream>(boost::asio::ip::tcp::socket socket,
                                                                          std::shared_ptr<Listener> listener);

}  // namespace quillon
