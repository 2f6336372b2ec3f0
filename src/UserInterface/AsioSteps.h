#pragma once
// Runs one asynchronous step on a connection's own loop, bounded by the
// stream's deadline: blocking code with the timeouts only async I/O has.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace quillon {

template <class Start>
boost::system::error_code run_step(boost::asio::io_context& ioc, Start&& start) {
  boost::system::error_code result = boost::asio::error::would_block;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace quillon
