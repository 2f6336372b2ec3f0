#pragma once
// What WebSocketServer's accept loop shares with its per-connection
// coroutine. That coroutine is compiled once per transport, each in its own
// source (WebSocketServeTcp.cpp, WebSocketServeTls.cpp): they are the
// heaviest sources of the build, and apart they compile side by side.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "UserInterface/BeastWsConnection.h"
#include "UserInterface/WebSocketServer.h"

namespace quillon {

struct WebSocketServer::Listener {
  explicit Listener(boost::asio::io_context& loop) : acceptor(loop) {}
  boost::asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<boost::asio::ssl::context> tls;
  bool stopped = false;
};

using WsPlainStream = boost::beast::tcp_stream;
using WsTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

extern template boost::asio::awaitable<void> WebSocketServer::serve<WsPlainStream>(boost::asio::ip::tcp::socket socket,
                                                                                   std::shared_ptr<Listener> listener);
extern template boost::asio::awaitable<void> WebSocketServer::serve<WsTlsStream>(boost::asio::ip::tcp::socket socket,
                                                                                 std::shared_ptr<Listener> listener);

}  // namespace quillon
