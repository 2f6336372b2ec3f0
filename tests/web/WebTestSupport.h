/*
 * Lets a test drive a running web front from both sides: http_call plays the browser, while
 * UpstreamServer and FakeServices play what lies behind the front. ReadyFront ties this together:
 * a test sets fields of services_, then calls ready_front, which starts a front over temporary
 * folders and returns the port to pass to http_get or http_post. UpstreamServer answers on its own
 * thread, and the test steers and inspects it through state shared under one mutex. Client and
 * server both use blocking calls, so a held reply also blocks the caller waiting for it.
 */
#pragma once
// What the web front tests share: an HTTP(S) client and a stand-in API
// server on 127.0.0.1, services the front reads, certificates made at test
// time, and a running web front on a free port.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UserInterface/TokenManager.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"
#include "core/JsonText.h"
#include "core/Logger.h"
#include "support/TestSupport.h"
#include "web/WebApp.h"
#include "web/WebFrontServices.h"

namespace quillon::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Headers stay a list instead of a map, so repeated names and their order survive for the test to
// check.
struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Gives the first match in order of arrival, whatever the letter case. An empty optional means
  // the header was absent; a header sent without a value gives an empty string.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
  // For headers that may come more than once, such as Set-Cookie: each value stays separate, in
  // order of arrival, and the list is empty when there is none.
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, name)) out.push_back(v);
    }
    return out;
  }
};

struct HttpCall {
  http::verb method = http::verb::get;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;
  std::string source;  // the caller's own address; empty: any
  std::chrono::milliseconds limit{30000};
  // Time between the connect and the request: the caller's own pace.
  std::chrono::milliseconds pause{0};
};

// One exchange on a fresh connection; throws on a transport failure.
inline HttpResult http_call(int port, const HttpCall& call) {
  asio::io_context ioc;
  beast::tcp_stream plain(ioc);
  plain.expires_after(call.limit);
  if (!call.source.empty()) {
    // Opened by hand because bind needs an open socket; the connect below then keeps it. Port 0
    // leaves the local port to the system.
    plain.socket().open(tcp::v4());
    plain.socket().bind({asio::ip::make_address(call.source), 0});
  }
  plain.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::string_body> req{call.method, call.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  bool typed = false;
  for (const auto& [k, v] : call.headers) {
    // set replaces, so a Host given by the caller wins over the one above, and a name listed twice
    // goes out once, with its last value.
    req.set(k, v);
    typed = typed || beast::iequals(k, "Content-Type");
  }
  // JSON is assumed only for a body whose type the caller left out; a request without a body gets
  // no Content-Type.
  if (!call.body.empty() && !typed) req.set(http::field::content_type, "application/json");
  req.body() = call.body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  req.keep_alive(false);
  HttpResult out;
  // Generic because the plain and the TLS stream have different types but need the same exchange.
  auto exchange = [&](auto& stream) {
    // With tls the handshake is already done here, so the server sees an established session that
    // stays silent.
    if (call.pause.count() > 0) std::this_thread::sleep_for(call.pause);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Raises the parser's default limit so that large replies are read whole; a body past 64 MiB
    // makes the read throw.
    parser.body_limit(64 * 1024 * 1024);
    // A reply to HEAD may announce a Content-Length without sending a body; without skip the
    // parser would wait for those bytes.
    if (call.method == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser);
    out.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = parser.get().body();
  };
  if (call.tls) {
    ssl::context context(ssl::context::tls_client);
    // make_certificate makes self-signed certificates, which a verifying client would refuse
    // during the handshake.
    context.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream&> secure(plain, context);
    secure.handshake(ssl::stream_base::client);
    exchange(secure);
  } else {
    exchange(plain);
  }
  return out;
}

inline HttpResult http_get(int port, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpCall call;
  call.target = target;
  call.headers = std::move(headers);
  return http_call(port, call);
}

// The target stays "/", and http_call adds the JSON content type unless headers name another one.
inline HttpResult http_post(int port, const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpCall call;
  call.method = http::verb::post;
  call.body = body;
  call.headers = std::move(headers);
  return http_call(port, call);
}

// A certificate and key made with the openssl tool for "localhost".
inline void make_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  // Creates the certificate's folder only; a key path in another folder needs that folder to exist
  // already.
  std::filesystem::create_directories(cert.parent_path());
  // The quotes keep a path with spaces in one argument, -nodes leaves the key without a passphrase
  // so that a server can load it unattended, and the empty standard input keeps openssl from
  // waiting for an answer.
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1 </dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// Stands in for the HTTP API server: records each request and answers
// what the test says.
class UpstreamServer {
 public:
  struct Seen {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
    std::string body = R"({"Request": "x", "Status": "ok"})";
  };

  explicit UpstreamServer(std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Done before the thread starts, because loop reads tls_ without taking the mutex.
    if (tls) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(tls->first.string());
      tls_->use_private_key_file(tls->second.string(), ssl::context::pem);
    }
    // The acceptor was bound to port 0, so the real port is known only from the socket. It already
    // listens here, so a client may connect as soon as the constructor returns.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~UpstreamServer() {
    // Set before the wake-up connection, so that loop finds it true when accept returns and leaves
    // without serving.
    stopping_ = true;
    {
      // A blocking accept wakes only for a connection.
      asio::io_context ioc;
      tcp::socket wake(ioc);
      beast::error_code ignored;
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ignored);
    }
    {
      std::lock_guard lock(mutex_);
      // A reply still under hold would keep serve waiting, and the join below would never return.
      released_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    beast::error_code ignored;
    // Closed only after the join, when loop can no longer be using the acceptor.
    acceptor_.close(ignored);
  }

  int port() const { return port_; }
  // serve copies the answer after its wait, so a request that is already held still gets an answer
  // set before release.
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Replies wait until `release` while held.
  void hold() {
    std::lock_guard lock(mutex_);
    released_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Returns a copy, which stays valid while further requests arrive; empty before the first
  // request.
  std::optional<Seen> last() {
    std::lock_guard lock(mutex_);
    return seen_.empty() ? std::nullopt : std::optional<Seen>(seen_.back());
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  // Takes one connection at a time: while a reply is held, later callers wait in the listen queue
  // and are not yet counted.
  void loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      // stopping_ is checked again because accept may have returned for the destructor's own
      // connection, which carries no request.
      if (ec || stopping_) return;
      try {
        if (tls_) {
          beast::ssl_stream<tcp::socket&> secure(socket, *tls_);
          secure.handshake(ssl::stream_base::server);
          serve(secure);
        } else {
          serve(socket);
        }
      } catch (const std::exception&) {
        // a client that went away
      }
    }
  }
  // Handles a single request on either kind of stream; the connection ends when loop drops the
  // socket, so a client has to connect again for the next one.
  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req);
    Seen seen;
    seen.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Assignment, so a header sent twice is kept with its last value.
      seen.headers[name] = std::string(f.value());
    }
    seen.body = req.body();
    Answer a;
    {
      std::unique_lock lock(mutex_);
      // Recorded before the wait, so last and count already show a held request. The wait gives up
      // the mutex, which lets the test call them, or answer, in the meantime.
      seen_.push_back(seen);
      changed_.wait(lock, [&] { return released_; });
      a = answer_;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    // insert adds where set would replace, so a test can answer with the same header twice.
    for (const auto& [k, v] : a.headers) res.insert(k, v);
    res.body() = a.body;
    res.prepare_payload();
    http::write(stream, res);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards answer_, seen_, released_
  std::condition_variable changed_;
  Answer answer_;
  std::vector<Seen> seen_;
  bool released_ = true;
};

// What the front reads of the service, set by each test.
class FakeServices : public WebFrontServices {
 public:
  std::optional<int> api_port() override { return api; }
  std::optional<int> websocket_port() override { return ws; }
  std::vector<InstrumentSetupSource> instruments() override {
    if (instrumentsFail) throw std::runtime_error("the registry cannot be read");
    return devices;
  }
  // Keeps what the front asked, so a test can check which address and token reached the service;
  // the verdict depends on allowArchive alone.
  std::pair<bool, std::string> validate_log_download(const std::string& ip, const std::string& token) override {
    askedIp = ip;
    askedToken = token;
    return allowArchive ? std::pair<bool, std::string>{true, ""}
                        : std::pair<bool, std::string>{false, "Invalid or missing token"};
  }

  std::optional<int> api;
  std::optional<int> ws = 9876;
  std::vector<InstrumentSetupSource> devices;
  bool instrumentsFail = false;
  bool allowArchive = true;
  std::string askedIp, askedToken;
};

// A configuration in its own folder, with the external-login switch.
struct TestConfig {
  explicit TestConfig(bool disabledExternalLogin = false) {
    write_file(dir / "config.json",
               to_file_text(Json{{"app", {{"disabledExternalLogin", disabledExternalLogin}, {"tcpPort", 8000}}}}));
    config = std::make_unique<Config>(ConfigPaths{dir.path(), dir / "websocketConfig.json", dir / "mqttConfig.json"},
                                      make_default_config(dir.path()), logger());
  }
  // Declared before config, so the Config is destroyed before the folder object it was given paths
  // from.
  TempDir dir;
  std::unique_ptr<Config> config;
};

// The page assets of the source tree.
inline std::filesystem::path source_assets() {
  const char* source = std::getenv("QUILLON_SOURCE_DIR");
  // Without QUILLON_SOURCE_DIR the working directory is taken for the source tree.
  return std::filesystem::path(source ? source : ".") / "assets";
}

// The settings of a front on a free port with the real page assets.
inline WebAppSettings web_settings(Config& config, TokenManager& tokens, const std::filesystem::path& dataFolder) {
  WebAppSettings s;
  s.assets = source_assets();
  s.dataFolder = dataFolder;
  s.certFile = dataFolder / "certificates" / "cert.pem";
  s.keyFile = dataFolder / "certificates" / "key.pem";
  s.version = "9.9.9.test";
  s.firstPort = 0;  // the system's choice: no race with other tests for a port
  // Hands the port back unchanged, so the 0 above gets through to the system.
  s.choosePort = [](int port) { return port; };
  s.forwardFailurePause = std::chrono::milliseconds(50);
  s.archivePause = std::chrono::milliseconds(0);
  s.systemInfo.cpuSample = std::chrono::milliseconds(10);
  s.localAddress = [] { return std::string("127.0.0.1"); };
  // Plain pointers: the configuration and the token manager have to outlive a front built from
  // these settings.
  s.config = &config;
  s.tokens = &tokens;
  return s;
}

// A front with the page assets over stand-in services, once started ready
// to serve; `tweak` changes its settings first.
class ReadyFront : public ::testing::Test {
 protected:
  int ready_front(const std::function<void(WebAppSettings&)>& tweak = {}) {
    WebAppSettings s = web_settings(*cfg_.config, tokens_, data_.path());
    // Runs after the defaults are filled in and before the front is built, so a test can override
    // any of them.
    if (tweak) tweak(s);
    app_ = std::make_unique<WebApp>(std::move(s), services_);
    app_->run();
    app_->set_manager_initialized();
    // Read after run, because the settings ask for port 0 and the real number exists only once the
    // front listens.
    return *app_->port();
  }

  TestConfig cfg_;
  TokenManager tokens_;
  TempDir data_;
  FakeServices services_;
  // Declared last and so destroyed first, while the configuration, tokens, data folder and
  // services still exist.
  std::unique_ptr<WebApp> app_;
};

// The port at the end of an address ("http://localhost:1234").
inline int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }


}  // namespace quillon::test
