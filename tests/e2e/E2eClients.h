#pragma once
// Clients of the running gateway, on 127.0.0.1 only: HTTP POST through
// Beast, a raw TCP socket for bytes no proper client sends, and simulated
// instruments dialling the instrument port.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/JsonText.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"

namespace quillon::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct HttpReply {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (beast::iequals(key, name)) return value;
    }
    return {};
  }
  Json json() const { return Json::parse(body); }
};

// One POST; throws on a transport failure or after `limit`.
inline HttpReply http_post(int port, const std::string& body,
                           std::chrono::seconds limit = std::chrono::seconds(30),
                           const std::string& contentType = "application/json",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(limit);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::verb::post, "/", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, contentType);
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  stream.expires_after(limit);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(256 * 1024 * 1024);
  stream.expires_after(limit);
  http::read(stream, buffer, parser);
  HttpReply out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = parser.get().body();
  for (const auto& field : parser.get()) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  return out;
}

// A request envelope as JSON text, answered as JSON.
inline Json api(int port, const std::string& command, const Json& params = Json::object()) {
  Json envelope = {{"Request", command}};
  if (!params.empty()) envelope["Params"] = params;
  return http_post(port, to_reply_text(envelope)).json();
}

// Whether something accepts connections on 127.0.0.1:`port` now.
inline bool port_accepts(int port) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// A plain socket: writes what it is given, reads what comes back until the
// peer closes or `limit` passes.
class RawClient {
 public:
  explicit RawClient(int port) : stream_(ioc_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void send(const std::string& bytes) {
    stream_.expires_after(std::chrono::seconds(30));
    asio::write(stream_, asio::buffer(bytes));
  }
  // Everything until the peer closes (or `limit`), and whether it closed.
  std::pair<std::string, bool> read_all(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::string out;
    char chunk[4096];
    stream_.expires_after(limit);
    for (;;) {
      beast::error_code ec;
      std::size_t n = stream_.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return {out, true};
      if (ec) return {out, false};
    }
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_;
};

// The simulator's settings used by the gateway tests.
inline const char* kSimGeneral = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";

// `bands` band values x 100; empty: the model's own.
inline std::shared_ptr<sim::Instrument> make_instrument(const std::string& type, const std::string& serial,
                                                        std::vector<std::int16_t> bands = {}) {
  sim::InstrumentConfig config = sim::model_defaults(type);
  config.serial = serial;
  config.general = kSimGeneral;
  if (!bands.empty()) config.spectrum = std::move(bands);
  return std::make_shared<sim::Instrument>(config);
}

// n band values x 100: 30.00, 30.25, 30.50, ...
inline std::vector<std::int16_t> rising_bands(int n) {
  std::vector<std::int16_t> out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(3000 + 25 * i));
  return out;
}

}  // namespace quillon::e2e
