#pragma once
// Every server here opens its listening socket the same way: address reuse,
// so a restarted service binds again at once while old connections linger.
#include <boost/asio/ip/tcp.hpp>
#include <functional>

namespace quillon {

// The bind itself, replaceable so tests can refuse a port.
using BindStep = std::function<void(boost::asio::ip::tcp::acceptor&, const boost::asio::ip::tcp::endpoint&)>;

// Opens `acceptor` for `endpoint` and binds it; throws boost::system::system_error.
inline void open_and_bind(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                          const BindStep& bind = {}) {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  if (bind) {
    bind(acceptor, endpoint);
  } else {
    acceptor.bind(endpoint);
  }
}

// The same, then listening with the system's longest queue.
inline void open_listening(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint) {
  open_and_bind(acceptor, endpoint);
  acceptor.listen(boost::asio::socket_base::max_listen_connections);
}

}  // namespace quillon
