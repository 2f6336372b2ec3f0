// Channel pushes of the shipped gateway under ordinary load: the Release
// `quillon` with simulated instruments dialling in (one `quillon-sim`
// process), WebSocket clients subscribed to a 100 ms channel each, HTTP
// loops asking getResults back to back, and optionally clients whose
// channels are slow (getStatus x32 at 100 ms). Reports, for the ordinary
// clients, the share of the channel's 100 ms grid slots that got their push
// on schedule (less than half a period after its grid point; also shown
// within 10 ms and within the whole period; a second arrival in one slot is
// not counted), how late the pushes came against that grid
// (p50 / p99), the worst client, the gateway's CPU and its overrun lines.
// The grid is the channel's own wall-clock grid: startSync 1 starts it on a
// whole second of the gateway's time, which is this host's (no time server
// is reached from the bench).
//
//   channel_load_bench --quillon PATH --sim PATH [--seconds 30] [--ws 16]
//                      [--http 32] [--instruments 64] [--slow-clients 0]
//                      [--gateway-cores LIST] [--reader-cores LIST] [--load-cores LIST]
// The core lists (taskset's form, "12-13" or "0,4-7") pin the gateway, the
// thread reading the pushes, and the HTTP loops with the simulator.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

// A taskset-style core list ("12-13", "0,4-7") as a set; empty when `list` is.
bool parse_cores(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string part;
  bool any = false;
  while (std::getline(in, part, ',')) {
    const auto dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
    any = true;
  }
  return any;
}

// Pins the calling thread (and what it starts later) to `list`, if given.
void pin_this_thread(const std::string& list) {
  cpu_set_t set;
  if (parse_cores(list, set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The CPU seconds (user + system) process `pid` has used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::stringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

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
  std::string gatewayCores, readerCores, loadCores;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--quillon") quillonPath = v;
    else if (a == "--sim") simPath = v;
    else if (a == "--seconds") seconds = std::atof(v.c_str());
    else if (a == "--ws") wsClients = std::atoi(v.c_str());
    else if (a == "--http") httpLoops = std::atoi(v.c_str());
    else if (a == "--instruments") instruments = std::atoi(v.c_str());
    else if (a == "--slow-clients") slowClients = std::atoi(v.c_str());
    else if (a == "--gateway-cores") gatewayCores = v;
    else if (a == "--reader-cores") readerCores = v;
    else if (a == "--load-cores") loadCores = v;
  }
  // The simulator and the HTTP loops start from this thread: they take its cores.
  pin_this_thread(loadCores);
  if (quillonPath.empty() || simPath.empty()) {
    std::fprintf(stderr, "usage: channel_load_bench --quillon PATH --sim PATH [--seconds S] [--ws N] [--http N] "
                         "[--instruments N] [--slow-clients N] [--gateway-cores LIST] [--reader-cores LIST] "
                         "[--load-cores LIST]\n");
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
  std::vector<std::string> gatewayArgs = {(folder / "quillon").string()};
  if (!gatewayCores.empty()) gatewayArgs.insert(gatewayArgs.begin(), {"/usr/bin/taskset", "-c", gatewayCores});
  const pid_t gateway = spawn(gatewayArgs, folder, folder / "out.log",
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
  std::thread reader([&] {
    pin_this_thread(readerCores);
    clientLoop.run();
  });
  // The gateway's CPU over the measured stretch (taskset execs it: same pid).
  double cpuAtBegin = 0, cpuAtEnd = 0;
  std::thread cpuWatch([&] {
    auto at = [](double t) {
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(t)));
    };
    std::this_thread::sleep_until(at(begin));
    cpuAtBegin = cpu_seconds(gateway);
    std::this_thread::sleep_until(at(end));
    cpuAtEnd = cpu_seconds(gateway);
  });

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
  cpuWatch.join();
  for (auto& c : clients) {
    beast::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  reader.join();

  // A client's pushes are due on the channel's wall-clock grid: a whole
  // second (startSync 1), then every period. Each arrival belongs to the
  // slot of the grid point before it and is as late as it came after that
  // point; a slot with no arrival is a push missing (a skipped run, or one
  // later than a period), and a second arrival in a slot (a late push and
  // the next on time) is not counted.
  std::vector<double> lateness;
  long onSchedule = 0, doubled = 0, received = 0, worst = -1;
  const long scheduled = std::lround(seconds / kPeriod);
  for (const auto& c : clients) {
    if (!c->ordinary) continue;
    std::vector<bool> filled(static_cast<std::size_t>(scheduled), false);
    long mine = 0;
    for (double t : c->pusher.arrivals) {
      const long slot = static_cast<long>(std::floor((t - begin) / kPeriod + 1e-9));
      if (slot < 0 || slot >= scheduled) continue;
      ++received;
      if (filled[static_cast<std::size_t>(slot)]) {
        ++doubled;
        continue;
      }
      filled[static_cast<std::size_t>(slot)] = true;
      ++mine;
      lateness.push_back((t - (begin + static_cast<double>(slot) * kPeriod)) * 1000.0);
    }
    onSchedule += mine;
    if (worst < 0 || mine < worst) worst = mine;
  }
  const double slots = static_cast<double>(scheduled * wsClients);
  auto share_within = [&](double ms) {
    return 100.0 * static_cast<double>(std::count_if(lateness.begin(), lateness.end(), [ms](double l) { return l < ms; })) /
           slots;
  };
  // Its warning log, wherever it is in its folder (a schedule logs its first overrun only).
  long overruns = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    if (!entry.is_regular_file() || entry.path().filename() != "warning.log") continue;
    const std::string log = whole_file(entry.path());
    for (std::size_t at = log.find("overran its period"); at != std::string::npos;
         at = log.find("overran its period", at + 1)) {
      ++overruns;
    }
  }
  std::printf("clients: %d ordinary at 100 ms, %d with getStatus x32 at 100 ms; %d HTTP loops; %d instruments; %.0f s\n",
              wsClients, slowClients, httpLoops, instruments, seconds);
  std::printf("cores: gateway %s, push reader %s, HTTP loops and simulator %s\n",
              gatewayCores.empty() ? "any" : gatewayCores.c_str(), readerCores.empty() ? "any" : readerCores.c_str(),
              loadCores.empty() ? "any" : loadCores.c_str());
  std::printf("pushes: %.2f %% of %ld grid slots on schedule (late < 50 ms); %.2f %% within 10 ms, %.2f %% within the "
              "period (%ld); worst client %ld of %ld within the period; %ld arrivals, %ld doubled\n",
              share_within(kPeriod * 500.0), scheduled * wsClients, share_within(10.0), share_within(kPeriod * 1000.0),
              onSchedule, worst, scheduled, received, doubled);
  std::printf("lateness: p50 %.2f ms, p99 %.2f ms (against the grid)\n", percentile(lateness, 0.5),
              percentile(lateness, 0.99));
  std::printf("gateway: %.2f cores busy; %ld channel schedule(s) logged an overrun\n", (cpuAtEnd - cpuAtBegin) / seconds,
              overruns);
  std::printf("http: %.0f getResults/s\n", static_cast<double>(httpDone.load()) / seconds);
  return finish(0);
}
