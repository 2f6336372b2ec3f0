#include "web/ApiForwarder.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "UserInterface/AsioSteps.h"

namespace quillon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void check(const boost::system::error_code& ec, const char* step) {
  if (ec) throw std::runtime_error(std::string(step) + ": " + ec.message());
}

// The first certificate of the PEM file.
std::unique_ptr<X509, decltype(&X509_free)> read_certificate(const std::filesystem::path& file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  X509* cert = PEM_read_X509(in.get(), nullptr, nullptr, nullptr);
  if (!cert) throw std::runtime_error("no certificate in " + file.string());
  return {cert, &X509_free};
}

template <class Stream>
ForwardedReply exchange(Stream& stream, asio::io_context& ioc, const ForwardTarget& target, const std::string& body,
                        const std::string& clientIp) {
  auto& lowest = beast::get_lowest_layer(stream);
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(target.port));
  req.set(http::field::content_type, "application/json");
  req.set("X-Forwarded-For", clientIp);
  req.set("X-Real-IP", clientIp);
  req.body() = body;
  req.prepare_payload();
  lowest.expires_after(target.stepTimeout);
  check(run_step(ioc, [&](auto handler) { http::async_write(stream, req, handler); }), "sending");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(target.maxReplyBytes);
  // Each wait on the reply has its own limit, not the whole exchange.
  lowest.expires_after(target.stepTimeout);
  check(run_step(ioc, [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); }), "reading");
  while (!parser.is_done()) {
    lowest.expires_after(target.stepTimeout);
    auto ec = run_step(ioc, [&](auto handler) { http::async_read_some(stream, buffer, parser, handler); });
    if (ec == http::error::need_buffer) continue;
    check(ec, "reading");
  }
  ForwardedReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(parser.get().body());
  boost::system::error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace

bool is_hop_header(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* hop : {"transfer-encoding", "connection", "content-length", "content-encoding", "set-cookie",
                          "access-control-allow-origin"}) {
    if (lower == hop) return true;
  }
  return false;
}

ForwardedReply forward_post(const ForwardTarget& target, const std::string& body, const std::string& clientIp) {
  asio::io_context ioc;
  beast::tcp_stream plain(ioc);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target.port));
  plain.expires_after(target.stepTimeout);
  check(run_step(ioc, [&](auto handler) { plain.async_connect(endpoint, handler); }), "connecting");
  if (!target.tls) return exchange(plain, ioc, target, body, clientIp);

  // No name or authority check on this loopback call: the peer must present
  // exactly the certificate the API server is configured with.
  auto expected = read_certificate(target.certFile);
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream&> secure(plain, context);
  plain.expires_after(target.stepTimeout);
  check(run_step(ioc, [&](auto handler) { secure.async_handshake(ssl::stream_base::client, handler); }), "TLS");
  X509* presented = SSL_get1_peer_certificate(secure.native_handle());
  const bool same = presented && X509_cmp(presented, expected.get()) == 0;
  if (presented) X509_free(presented);
  if (!same) throw std::runtime_error("the API server's certificate is not the expected one");
  return exchange(secure, ioc, target, body, clientIp);
}

}  // namespace quillon
