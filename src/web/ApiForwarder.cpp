#include "web/ApiForwarder.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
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
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/ForwardFailures.h"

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

}  // namespace

struct ForwardedReply::Impl {
  explicit Impl(const ForwardTarget& t) : target(t), plain(ioc) {}

  // One step on whichever stream this exchange speaks.
  template <class Step>
  boost::system::error_code on_stream(Step&& step) {
    if (secure) return run_step(ioc, [&](auto handler) { step(*secure, handler); });
    return run_step(ioc, [&](auto handler) { step(plain, handler); });
  }

  void send_and_read_head(const std::string& body, const std::string& clientIp, const std::string& sessionToken) {
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(target.port));
    req.set(http::field::content_type, "application/json");
    req.set("X-Forwarded-For", clientIp);
    req.set("X-Real-IP", clientIp);
    if (!sessionToken.empty()) req.set(kForwardedSessionTokenHeader, sessionToken);
    req.set(kForwardIdHeader, forwardId);
    req.body() = body;
    req.prepare_payload();
    plain.expires_after(target.stepTimeout);
    check(on_stream([&](auto& stream, auto handler) { http::async_write(stream, req, handler); }), "sending");
    // The bounds are counted here, piece by piece, not by the parser.
    parser.body_limit(boost::none);
    plain.expires_after(target.stepTimeout);
    check(on_stream([&](auto& stream, auto handler) { http::async_read_header(stream, buffer, parser, handler); }),
          "reading");
    status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto length = parser.content_length()) contentLength = *length;
  }

  // A reading failure with what the API server said about it, if it did.
  bool next_piece(std::string& piece, std::uint64_t limit) {
    try {
      return next_piece_or_throw(piece, limit);
    } catch (const std::runtime_error& e) {
      std::string text = std::string(e.what()) + " after " + std::to_string(received) + " bytes";
      if (contentLength) text += " of " + std::to_string(*contentLength);
      if (auto reason = forward_failures().take(forwardId)) {
        text += "; the API server: " + *reason;
      }
      throw std::runtime_error(text);
    }
  }

  // Each wait on the body has its own limit, not the whole exchange.
  bool next_piece_or_throw(std::string& piece, std::uint64_t limit) {
    piece.clear();
    while (!parser.is_done()) {
      chunk.resize(kPieceBytes);
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      plain.expires_after(target.stepTimeout);
      auto ec = on_stream([&](auto& stream, auto handler) { http::async_read_some(stream, buffer, parser, handler); });
      if (ec && ec != http::error::need_buffer) check(ec, "reading");
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      received += got;
      if (received > limit) throw std::runtime_error("the reply is larger than " + std::to_string(limit) + " bytes");
      piece.assign(chunk.data(), got);
      return true;
    }
    return false;
  }

  static constexpr std::size_t kPieceBytes = 64 * 1024;
  ForwardTarget target;
  asio::io_context ioc;
  beast::tcp_stream plain;
  std::unique_ptr<ssl::context> context;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream&>> secure;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::vector<char> chunk;
  std::uint64_t received = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> contentLength;
  // Names this forward to the API server (ForwardFailures).
  const std::string forwardId = next_forward_id();

  static std::string next_forward_id() {
    static std::atomic<std::uint64_t> next{1};
    return std::to_string(next.fetch_add(1));
  }
};

bool is_hop_header(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* hop : {"transfer-encoding", "connection", "content-length", "content-encoding", "set-cookie",
                          "access-control-allow-origin"}) {
    if (lower == hop) return true;
  }
  return false;
}

ForwardedReply::ForwardedReply(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ForwardedReply::~ForwardedReply() {
  boost::system::error_code ignored;
  impl_->plain.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

int ForwardedReply::status() const { return impl_->status; }

const std::vector<std::pair<std::string, std::string>>& ForwardedReply::headers() const { return impl_->headers; }

std::optional<std::uint64_t> ForwardedReply::contentLength() const { return impl_->contentLength; }

bool ForwardedReply::isFile() const {
  return std::any_of(impl_->headers.begin(), impl_->headers.end(),
                     [](const auto& h) { return beast::iequals(h.first, "Content-Disposition"); });
}

std::string ForwardedReply::read_all() {
  std::string body;
  std::string piece;
  while (impl_->next_piece(piece, impl_->target.maxReplyBytes)) body += piece;
  return body;
}

bool ForwardedReply::read_some(std::string& piece) { return impl_->next_piece(piece, impl_->target.maxStreamedBytes); }

std::unique_ptr<ForwardedReply> forward_post(const ForwardTarget& target, const std::string& body,
                                             const std::string& clientIp, const std::string& sessionToken) {
  auto impl = std::make_unique<ForwardedReply::Impl>(target);
  beast::tcp_stream& plain = impl->plain;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target.port));
  plain.expires_after(target.stepTimeout);
  check(run_step(impl->ioc, [&](auto handler) { plain.async_connect(endpoint, handler); }), "connecting");
  if (target.tls) {
    // No name or authority check on this loopback call: the peer must present
    // exactly the certificate the API server is configured with.
    auto expected = read_certificate(target.certFile);
    impl->context = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl->context->set_verify_mode(ssl::verify_none);
    impl->secure = std::make_unique<beast::ssl_stream<beast::tcp_stream&>>(plain, *impl->context);
    plain.expires_after(target.stepTimeout);
    check(run_step(impl->ioc, [&](auto handler) { impl->secure->async_handshake(ssl::stream_base::client, handler); }),
          "TLS");
    X509* presented = SSL_get1_peer_certificate(impl->secure->native_handle());
    const bool same = presented && X509_cmp(presented, expected.get()) == 0;
    if (presented) X509_free(presented);
    if (!same) throw std::runtime_error("the API server's certificate is not the expected one");
  }
  impl->send_and_read_head(body, clientIp, sessionToken);
  return std::make_unique<ForwardedReply>(std::move(impl));
}

}  // namespace quillon
