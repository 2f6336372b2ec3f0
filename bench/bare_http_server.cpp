// The reference for the HTTP figures: a bare Boost.Beast HTTP/1.0 server of
// the gateway's design (one thread per connection, the request read by
// Beast's parser, one reply written, the connection closed), answering every
// request with the same fixed bytes and doing nothing else. Listens on
// 127.0.0.1 only and runs until SIGINT/SIGTERM.
//
//   bare_http_server --port P --reply FILE
//
// FILE holds the whole reply (status line, headers, body), so the reference
// sends exactly as many bytes as the server it stands beside.
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket socket, const std::string& reply) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(socket, buffer, request, ec);
  if (!ec) asio::write(socket, asio::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string replyFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--port") port = std::stoi(argv[i + 1]);
    if (a == "--reply") replyFile = argv[i + 1];
  }
  std::ifstream in(replyFile, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string reply = bytes.str();
  if (port <= 0 || reply.empty()) {
    std::fprintf(stderr, "usage: bare_http_server --port P --reply FILE\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf("listening on 127.0.0.1:%d, reply %zu bytes\n", port, reply.size());
  std::fflush(stdout);
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread([s = std::move(socket), &reply]() mutable { serve(std::move(s), reply); }).detach();
  }
}
