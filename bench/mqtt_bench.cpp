// MQTT topics to a local mosquitto (127.0.0.1, started here from a config
// file): publish latency after each run's due time (p50/p99), CPU per
// publication, and the highest publication rate one gateway sustains.
//
//   mqtt_bench                 64 topics at 1 s for 10 s, then the rate ramp
//   mqtt_bench --seconds S --topics N
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "BenchSupport.h"
#include "UserInterface/Action.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WorkerPool.h"
#include "core/Config.h"
#include "core/Logger.h"
#include "host/BrokerAddress.h"
#include "links/Mqtt.h"
#include "links/MqttServer.h"

namespace {

using namespace quillon;
using bench::bench_port;
using bench::percentile;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Fractional seconds since the epoch. The latency phase needs the system clock because runs are
// due on its whole seconds; a steady clock has no such marks.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, all threads together. The Watcher's network thread
// is therefore part of the CPU figure, while the broker, a child process, is not.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}


// The cheapest possible action: a fixed reply and no token needed. The reply carries no time, so
// latency is worked out from the arrival alone.
class Stamp : public Action {
 public:
  Stamp() {
    name = "stamp";
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& r, const ActionArgs&) override { r.add_to_Response(Json{{"Response", "x"}}); }
};

// Counts what arrives and when (wall clock).
struct Watcher {
  // Both callbacks are set before connecting and before the network thread starts, so no event can
  // come in without a handler.
  explicit Watcher(int port) {
    mosq = mosquitto_new(nullptr, true, this);
    // Subscribing inside the connect callback repeats the subscription after a reconnect. "#"
    // matches the bench and the ramp topics alike, at QoS 0.
    mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int) { mosquitto_subscribe(m, nullptr, "#", 0); });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message*) {
      auto* w = static_cast<Watcher*>(self);
      // Taken before the lock, so that waiting for the mutex does not count as latency.
      double t = wall_now();
      w->count.fetch_add(1);
      std::lock_guard lock(w->mutex);
      if (w->keep) w->arrivals.push_back(t);
    });
    mosquitto_connect(mosq, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq);
  }
  // The network thread has to be gone before the handle is destroyed, because its callbacks use
  // this object through the raw pointer given to mosquitto_new.
  ~Watcher() {
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    mosquitto_destroy(mosq);
  }
  mosquitto* mosq;
  std::atomic<long> count{0};
  // Guards keep and arrivals, which the network thread and main both use. count is atomic and is
  // read without it.
  std::mutex mutex;
  bool keep = true;
  std::vector<double> arrivals;
};

// Builds one channel's configuration with n equal requests. The ramp counts on one publication per
// request and interval: 64 topics with 2 requests at 100 ms make 64 * 2 * 10 = 1280 per second.
Json stamp_requests(int n, int interval) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(Json{{"Request", "stamp"}, {"Interval", interval}, {"startSync", 1}});
  return Json{{"Requests", list}};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int topics = 64;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (!std::strcmp(argv[i], "--topics") && i + 1 < argc) topics = std::atoi(argv[++i]);
  }
  // mkdtemp writes the unique name over the six X in place, so it needs a writable string; the
  // path is copied from it afterwards.
  std::string pattern = (fs::temp_directory_path() / "quillon-mqtt-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const int port = bench_port();
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the broker is started.
  std::ofstream(dir / "mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                                        << "user root\nmax_queued_messages 100000\n";
  // Forked before the mosquitto library, the worker pool and the watcher start, so the child does
  // not copy a process that is running their threads.
  pid_t broker = fork();
  if (broker == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    const std::string conf = (dir / "mosquitto.conf").string();
    execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent.
    _exit(127);
  }
  mosquitto_lib_init();
  // The broker is on this machine, which the gateway's rule refuses: its
  // name resolves to loopback, where the connection goes, and the rule sees
  // that address at a documentation address, as the tests do.
  set_broker_resolver([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; });
  set_broker_address_view([](const std::string& address) {
    return address == "127.0.0.1" || address == "::1" ? std::string("192.0.2.1") : address;
  });
  LoggerClass quiet;
  set_request_logger(&quiet);
  set_request_setting_reader([](const std::string& key, const Json& fallback) {
    return key == "echo" ? Json(false) : fallback;
  });

  // Set when the first phase receives nothing. It then skips the ramp and becomes the exit code.
  bool failed = false;
  {
    Config cfg(ConfigPaths{dir, dir / "ws.json", dir / "mqttConfig.json"},
               Json{{"app", Json{{"mqtt", Json{{"host", "localhost"}, {"port", port}}}}}, {"ui", Json::object()}}, quiet);
    TokenManager tokens;
    WorkerPool workers(2);
    InterpretInterface dispatcher([] { return std::vector<ActionPtr>{std::make_shared<Stamp>()}; }, &tokens);
    MqttPublisherSettings settings;
    // The lambda holds a reference to cfg, so cfg is declared first and outlives everything that
    // may call it.
    settings.broker_settings = [&cfg] { return cfg.get("mqtt"); };
    settings.session.max_unsent = 100000;
    Mqtt mqtt(dispatcher, cfg, settings, &workers, &tokens);
    auto server = start_mqtt_server(mqtt);
    // The broker needs a moment after the fork to open its listener. Up to 100 tries with 50 ms
    // pauses allow about 5 s; when they run out the run still goes on.
    for (int i = 0; i < 100; ++i) {
      try {
        mqtt.publisher.connect();
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    Watcher watch(port);
    // Connecting and subscribing happen on the watcher's own thread. Messages published before the
    // subscription stands could be missing from the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // 1. Latency: every run is due on a whole second.
    const double cpu0 = cpu_seconds();
    for (int t = 0; t < topics; ++t) mqtt.parseChannelConfig(stamp_requests(1, 1000), "bench/" + std::to_string(t));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (int t = 0; t < topics; ++t) mqtt.deleteChannel("bench/" + std::to_string(t));
    // Read after the channels are deleted, so setting them up and taking them down is part of the
    // CPU figure.
    const double cpu1 = cpu_seconds();
    std::vector<double> late;
    {
      std::lock_guard lock(watch.mutex);
      // The due time is the whole second, so the fraction is the delay: an arrival at 1000.0032
      // gives 3.2 ms. The measure holds for delays below one second.
      for (double a : watch.arrivals) late.push_back((a - std::floor(a)) * 1000.0);
      // From here on messages only raise count, so the ramp does not grow the arrivals vector.
      watch.keep = false;
    }
    std::printf("topics: %d at 1 s for %.0f s, publications received: %zu\n", topics, seconds, late.size());
    std::printf("latency after due time: p50 %.3f ms, p99 %.3f ms\n", percentile(late, 0.5), percentile(late, 0.99));
    std::printf("CPU per publication: %.3f ms\n", late.empty() ? NAN : (cpu1 - cpu0) * 1000.0 / late.size());
    if (late.empty()) {
      // Nothing measured is a failed run, not a figure of nothing.
      std::fprintf(stderr, "mqtt_bench: no publication reached the broker\n");
      failed = true;
    }

    // 2. Rate ramp: 64 topics at 100 ms, more requests per topic each step.
    int best = 0;
    // Each step configures the same 64 topic names again. The wanted figure covers this step's
    // requests alone, so the new configuration has to take the place of the last one. The top step
    // schedules 64 * 32 * 10 = 20480 per second.
    for (int perTopic : {1, 2, 4, 8, 16, 32}) {
      if (failed) break;
      for (int t = 0; t < 64; ++t) mqtt.parseChannelConfig(stamp_requests(perTopic, 100), "ramp/" + std::to_string(t));
      // Lets the new rate settle, so the change between two steps stays outside the counted
      // window.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      const long before = watch.count.load();
      const auto start = SteadyClock::now();
      std::this_thread::sleep_for(std::chrono::seconds(3));
      // Divides by the time that really passed, since a sleep may last longer than 3 s.
      const double got = (watch.count.load() - before) / std::chrono::duration<double>(SteadyClock::now() - start).count();
      const int wanted = 64 * perTopic * 10;
      std::printf("ramp: %d publications/s scheduled, %.0f/s received\n", wanted, got);
      // A step passes with 95 % of its rate: 4 requests per topic want 2560/s and need at least
      // 2432/s. The first step that falls short ends the ramp, and best keeps the last rate that
      // passed, or 0.
      if (got < 0.95 * wanted) break;
      best = wanted;
    }
    for (int t = 0; t < 64; ++t) mqtt.deleteChannel("ramp/" + std::to_string(t));
    std::printf("sustained: %d publications/s\n", best);
    server->stop();
    workers.stop();
  }
  // The gateway and the watcher went out of scope with the block above, so the broker goes last.
  // Waiting for it comes before its directory is removed.
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  // With an error code, remove_all reports a failed cleanup here instead of throwing, and the
  // result of the run stands.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  // The logger is a local of main, so the global pointer to it is cleared before it goes away.
  set_request_logger(nullptr);
  return failed ? 1 : 0;
}
