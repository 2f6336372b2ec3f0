// Channel pushes of the shipped gateway under ordinary load: the Release
// `quillon` with simulated instruments dialling in (one `quillon-sim`
// process), WebSocket clients subscribed to a 100 ms channel each, HTTP
// loops asking getResults back to back, and optionally clients whose
// channels are slow (getStatus x32 at 100 ms). Reports, for the ordinary
// clients, the share of scheduled pushes that arrived and how late they came
// (arrival after the grid point they were due at: p50 / p99), and the worst
// client.
//
//   channel_load_bench --quillon PATH --sim PATH [--seconds 30] [--ws 16]
//                      [--http 32] [--instruments 64] [--slow-clients 0]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "core/JsonText.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using quillon::Json;
using quillon::bench::bench_port;
using quillon::bench::percentile;

constexpr double kPeriod = 0.1;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A child process with stdin from /dev/null and its output into `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log,
            const std::vector<std::string>& extraEnv = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string whole_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One POST of `body` to the gateway; the reply's JSON, or null.
Json post(int port, const std::string& body) {
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req{http::verb::post, "/", 10};
    req.body() = body;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(stream, buffer, res, ec);
    return Json::parse(res.body());
  } catch (const std::exception&) {
    return Json();
  }
}

// Polls `done` every 100 ms for at most `limit` seconds.
template <class Done>
bool wait_for(Done done, double limit) {
  const double end = wall_now() + limit;
  while (wall_now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct Pusher {
  std::vector<double> arrivals;
};

}  // namespace

int main(int argc, char** argv) {
  std::string quillonPath, simPath;
  double seconds = 30;
  int wsClients = 16, httpLoops = 32, instruments = 64, slowClients = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quillon") quillonPath = v;
    else if (a == "--sim") simPath = v;
    else if (a == "--seconds") seconds = std::atof(v.c_str());
    else if (a == "--ws") wsClients = std::atoi(v.c_str());
    else if (a == "--http") httpLoops = std::atoi(v.c_str());
    else if (a == "--instruments") instruments = std::atoi(v.c_str());
    else if (a == "--slow-clients") slowClients = std::atoi(v.c_str());
  }
  if (quillonPath.empty() || simPath.empty()) {
    std::fprintf(stderr, "usage: channel_load_bench --quillon PATH --sim PATH [--seconds S] [--ws N] [--http N] "
                         "[--instruments N] [--slow-clients N]\n");
    return 2;
  }

  // The gateway in a folder of its own, as installed: binary and assets.
  std::string pattern = (fs::temp_directory_path() / "quillon-channel-load-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path folder = pattern;
  const fs::path built = fs::absolute(quillonPath);
  std::error_code ec;
  fs::create_hard_link(built, folder / "quillon", ec);
  if (ec) fs::copy_file(built, folder / "quillon");
  fs::copy(built.parent_path() / "assets", folder / "assets", fs::copy_options::recursive);
  const int apiPort = bench_port(), wsPort = bench_port(), instrumentPort = bench_port();
  Json settings = {{"tcpPort", apiPort},        {"wsPort", wsPort},    {"wsEnabled", true},
                   {"deviceTcpServer", true},   {"deviceTcpPort", instrumentPort},
                   {"activeUI", false},         {"nerida", false},     {"echo", false},
                   {"disabledExternalLogin", false}};
  settings["mqtt"] = {{"enabled", false}, {"username", ""}, {"port", 1883}, {"host", ""}, {"ssl", false}};
  std::ofstream(folder / "config.json") << quillon::to_file_text(Json{{"app", settings}});
  // The presence beacon goes to a loopback port nobody reads.
  const pid_t gateway = spawn({(folder / "quillon").string()}, folder, folder / "out.log",
                              {"QUILLON_BEACON_TARGET=127.0.0.1:" + std::to_string(bench_port()),
                               "XDG_DATA_HOME=" + folder.string()});
  pid_t sim = -1;
  auto finish = [&](int status) {
    end_child(sim);
    end_child(gateway);
    if (!std::getenv("QUILLON_BENCH_KEEP")) fs::remove_all(folder, ec);
    return status;
  };
  if (!wait_for([&] { return whole_file(folder / "out.log").find("Quillon is ready!") != std::string::npos; }, 90)) {
    std::fprintf(stderr, "gateway did not start\n");
    return finish(1);
  }
  sim = spawn({fs::absolute(simPath).string(), "--count", std::to_string(instruments), "--serial-prefix", "L",
               "--type", "870", "--port", std::to_string(instrumentPort)},
              folder, folder / "sim.log");
  auto attached = [&] {
    Json reply = post(apiPort, R"({"Request": "getResults"})");
    int n = 0;
    if (reply.contains("Response") && reply["Response"].is_array()) {
      for (const auto& e : reply["Response"]) n += e.contains("results") && !e["results"].empty() ? 1 : 0;
    }
    return n >= instruments;
  };
  if (!wait_for(attached, 120)) {
    std::fprintf(stderr, "instruments did not attach\n");
    return finish(1);
  }

  // WebSocket clients from loopback (the unit's own callers: no sign-in).
  asio::io_context clientLoop;
  struct Client {
    explicit Client(asio::io_context& io) : ws(io) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    Pusher pusher;
    bool ordinary = true;
  };
  std::vector<std::unique_ptr<Client>> clients;
  Json cheap = {{"Request", "getResults"}, {"Interval", 100}, {"startSync", 1}};
  Json slowOne = {{"Request", "getStatus"}, {"Interval", 100}, {"startSync", 1}};
  for (int i = 0; i < wsClients + slowClients; ++i) {
    auto c = std::make_unique<Client>(clientLoop);
    c->ordinary = i < wsClients;
    beast::get_lowest_layer(c->ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(wsPort)});
    c->ws.handshake("127.0.0.1", "/");
    c->ws.read(c->buffer);  // the greeting
    c->buffer.consume(c->buffer.size());
    Json requests = Json::array();
    if (c->ordinary) {
      requests.push_back(cheap);
    } else {
      for (int r = 0; r < 32; ++r) requests.push_back(slowOne);
    }
    c->ws.write(asio::buffer(quillon::to_reply_text(Json{{"Channel", "load" + std::to_string(i)}, {"Requests", requests}})));
    for (;;) {  // the subscription's reply
      c->ws.read(c->buffer);
      const std::string text = beast::buffers_to_string(c->buffer.data());
      c->buffer.consume(c->buffer.size());
      if (text.find("\"Channel\"") != std::string::npos) break;
    }
    clients.push_back(std::move(c));
  }
  std::atomic<bool> measuring{true};
  const double begin = std::ceil(wall_now()) + 1.0;  // a second to settle
  const double end = begin + seconds;
  std::function<void(Client&)> readNext = [&](Client& c) {
    c.ws.async_read(c.buffer, [&](beast::error_code e, std::size_t) {
      if (e) return;
      const double t = wall_now();
      c.buffer.consume(c.buffer.size());
      if (t >= begin && t < end) c.pusher.arrivals.push_back(t);
      if (t < end + 0.5) readNext(c);
    });
  };
  for (auto& c : clients) readNext(*c);
  std::thread reader([&] { clientLoop.run(); });

  // HTTP loops: getResults back to back, each on a fresh connection.
  std::atomic<long> httpDone{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < httpLoops; ++i) {
    loops.emplace_back([&] {
      while (measuring.load()) {
        if (!post(apiPort, R"({"Request": "getResults"})").is_null()) ++httpDone;
      }
    });
  }
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(end + 0.6))));
  measuring = false;
  for (auto& t : loops) t.join();
  for (auto& c : clients) {
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  reader.join();

  // A client's pushes are due on a 100 ms grid whose phase is the gateway's
  // own (its wall time is the trusted time, not this host's): the phase is
  // where the arrivals begin on the circle of one period, after the widest
  // stretch with none. Each push is as late as it came after the grid point
  // before it; a skipped run is a push missing from the count.
  auto lateness_of = [](const std::vector<double>& arrivals) {
    std::vector<double> offsets;
    for (double t : arrivals) offsets.push_back(std::fmod(t, kPeriod));
    std::vector<double> out;
    if (offsets.empty()) return out;
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    double widest = sorted.front() + kPeriod - sorted.back();
    double phase = sorted.front();
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i] - sorted[i - 1] > widest) {
        widest = sorted[i] - sorted[i - 1];
        phase = sorted[i];
      }
    }
    for (double o : offsets) out.push_back(std::fmod(o - phase + kPeriod, kPeriod) * 1000.0);
    return out;
  };
  std::vector<double> lateness;
  long received = 0, worst = -1;
  const long scheduled = std::lround(seconds / kPeriod);
  for (const auto& c : clients) {
    if (!c->ordinary) continue;
    const auto& a = c->pusher.arrivals;
    received += static_cast<long>(a.size());
    if (worst < 0 || static_cast<long>(a.size()) < worst) worst = static_cast<long>(a.size());
    for (double late : lateness_of(a)) lateness.push_back(late);
  }
  const double share = 100.0 * static_cast<double>(received) / static_cast<double>(scheduled * wsClients);
  std::printf("clients: %d ordinary at 100 ms, %d with getStatus x32 at 100 ms; %d HTTP loops; %d instruments; %.0f s\n",
              wsClients, slowClients, httpLoops, instruments, seconds);
  std::printf("pushes: %ld of %ld scheduled (%.2f %%), worst client %ld of %ld\n", received, scheduled * wsClients,
              share, worst, scheduled);
  std::printf("lateness: p50 %.2f ms, p99 %.2f ms\n", percentile(lateness, 0.5), percentile(lateness, 0.99));
  std::printf("http: %.0f getResults/s\n", static_cast<double>(httpDone.load()) / seconds);
  return finish(0);
}
