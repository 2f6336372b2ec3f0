// Load driver for the HTTP API server: a small request from many concurrent
// loopback clients for a fixed time, beside a bare Beast HTTP/1.0 server
// that answers a fixed body with the same one-thread-per-connection model.
// Prints requests per second, p50/p99 latency, the ratio, and the peak
// thread count of the process.
//
//   http_bench [--seconds 10] [--clients 50]
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "UserInterface/ClientCommunication.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/RequestSettings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace quillon;

namespace {

class QuietLogger : public LoggerClass {
 public:
  void write(Level, const std::string&) override {}
  bool category_enabled(std::string_view) const override { return false; }
};

class VersionAction : public Action {
 public:
  VersionAction() : Action("requestActions.getVersion.getVersion") {
    name = "getVersion";
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& request, const ActionArgs&) override {
    request.add_to_Response(Json{{"Response", {{"version", "1.0.0"}, {"commitID", "bench"}}}});
  }
};

int free_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// The reference: read one request, answer a fixed body, close.
class BareServer {
 public:
  BareServer(int port, std::string body) : body_(std::move(body)), acceptor_(ioc_) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket socket(ioc_);
        acceptor_.accept(socket, ec);
        if (ec || stopping_) break;
        std::thread([this, s = std::move(socket)]() mutable { serve(std::move(s)); }).detach();
      }
    });
  }
  ~BareServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

 private:
  void serve(tcp::socket socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    http::response<http::string_body> response{http::status::ok, 10};
    response.set(http::field::content_type, "application/json");
    response.body() = body_;
    response.keep_alive(false);
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

struct RunResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
  int peak_threads = 0;
};

RunResult drive(int port, int clients, double seconds, const std::string& bytes) {
  std::atomic<bool> stop{false};
  std::atomic<int> peak{thread_count()};
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<std::size_t> failures{0};
  std::thread monitor([&] {
    while (!stop) {
      int now = thread_count();
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      std::vector<double> mine;
      asio::io_context ioc;
      const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
      while (!stop) {
        auto begin = std::chrono::steady_clock::now();
        boost::system::error_code ec;
        tcp::socket socket(ioc);
        socket.connect(target, ec);
        if (!ec) asio::write(socket, asio::buffer(bytes), ec);
        std::string reply;
        if (!ec) asio::read(socket, asio::dynamic_buffer(reply), ec);
        bool ok = reply.rfind("HTTP/1.0 200", 0) == 0 && reply.find("\r\n\r\n{") != std::string::npos;
        if (!ok) {
          ++failures;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
      }
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& worker : workers) worker.join();
  monitor.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RunResult result;
  std::sort(latencies.begin(), latencies.end());
  result.rps = latencies.size() / elapsed;
  if (!latencies.empty()) {
    result.p50_ms = latencies[latencies.size() / 2];
    result.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  result.failures = failures.load();
  result.peak_threads = peak.load();
  return result;
}

void print(const char* label, const RunResult& r) {
  std::printf("%-16s %10.0f req/s   p50 %7.3f ms   p99 %7.3f ms   failures %zu   peak threads %d\n", label, r.rps,
              r.p50_ms, r.p99_ms, r.failures, r.peak_threads);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int clients = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::stod(argv[i + 1]);
    if (!std::strcmp(argv[i], "--clients")) clients = std::stoi(argv[i + 1]);
  }
  QuietLogger quiet;
  set_request_logger(&quiet);
  set_request_setting_reader([](const std::string&, const Json& fallback) { return fallback; });

  const std::string body = R"({"Request": "getVersion"})";
  const std::string bytes =
      "POST / HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  TokenManager tokens;
  InterpretInterface dispatcher([] { return std::vector<ActionPtr>{std::make_shared<VersionAction>()}; }, &tokens);
  HttpServerOptions options;
  options.bindAddress = "127.0.0.1";
  options.certFile = "/nonexistent/cert.pem";
  const int apiPort = free_port();
  ClientCommunication server(apiPort, dispatcher, options);
  server.initialize();

  std::string replyBody;
  {
    Request probe(Json::parse(body), std::string("127.0.0.1"));
    dispatcher.interpret_Request(probe);
    replyBody = probe.get_response_to_send();
  }
  const int barePort = free_port();
  BareServer bare(barePort, replyBody);

  std::printf("%d clients, %.0f s each, body %zu bytes, reply %zu bytes\n", clients, seconds, body.size(),
              replyBody.size());
  RunResult reference = drive(barePort, clients, seconds, bytes);
  print("bare Beast", reference);
  RunResult api = drive(apiPort, clients, seconds, bytes);
  print("Quillon API", api);
  std::printf("API server peak open connections: %zu\n", server.peakConnections());
  if (reference.rps > 0) std::printf("ratio API / bare: %.2f\n", api.rps / reference.rps);
  server.stop();
  set_request_logger(nullptr);
  return 0;
}
