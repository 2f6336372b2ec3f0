// The listening socket every server opens: a port whose last connection is
// still in TIME_WAIT can be listened on again at once, as a restarted
// service must; a test can replace the bind step.
#include "UserInterface/ListeningSocket.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

namespace quillon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ListeningSocket, APortWithALingeringConnectionIsListenedOnAgain) {
  asio::io_context ioc;
  tcp::acceptor first(ioc);
  open_listening(first, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = first.local_endpoint().port();
  {
    tcp::socket client(ioc);
    client.connect(first.local_endpoint());
    tcp::socket served = first.accept();
    served.close();  // the server side closes first and keeps the TIME_WAIT
    char byte;
    boost::system::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  first.close();
  tcp::acceptor again(ioc);
  EXPECT_NO_THROW(open_listening(again, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
  EXPECT_EQ(again.local_endpoint().port(), port);
}

TEST(ListeningSocket, TheBindStepCanBeReplaced) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  BindStep refuse = [](tcp::acceptor&, const tcp::endpoint&) {
    throw boost::system::system_error(asio::error::access_denied);
  };
  try {
    open_and_bind(acceptor, endpoint, refuse);
    ADD_FAILURE() << "the replaced bind was not used";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::access_denied);
  }
  EXPECT_TRUE(acceptor.is_open()) << "opened before the bind, so the caller may close and retry";
}

}  // namespace
}  // namespace quillon
