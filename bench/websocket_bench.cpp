// Load driver: N clients subscribed to one channel at a short interval.
// Reports push latency from the schedule's due time to receipt (p50/p99),
// the schedule's lag at the end, and whether one client's 2 s blocking
// action changes the other clients' pushes.
//
//   websocket_bench            short run (6 s)
//   websocket_bench --full     20 clients, 100 ms, 60 s
//   websocket_bench --seconds S --clients N --interval MS
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "UserInterface/Action.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/Request.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WebSocketServerStart.h"
#include "UserInterface/WorkerPool.h"

namespace {

using namespace quillon;
using bench::bench_port;
using bench::percentile;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// The action and the clients run in one process and both use this clock, so their times can be
// subtracted directly.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An action whose behaviour is a function passed in, so the dispatcher below can define its three
// commands in place. None needs a token.
class BenchAction : public Action {
 public:
  BenchAction(std::string command, std::function<void(Request&)> body) : body_(std::move(body)) {
    name = std::move(command);
    tokenRequire(EtokenRequireLevel::NeverRequire);
  }
  void execute(Request& request, const ActionArgs&) override { body_(request); }

 private:
  std::function<void(Request&)> body_;
};

struct Sample {
  double due;
  double received;
};

// One reader per client, all on one client-side loop.
struct Client {
  // Each client is held by pointer, because a pending read keeps its address and the object must
  // not move.
  explicit Client(asio::io_context& io) : ws(io) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::vector<Sample> samples;
  unsigned short port = 0;
};


}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  int clientCount = 20;
  int intervalMs = 100;
  // Options apply in the order given and later ones win: "--full --seconds 10" runs for 10 s. An
  // option without its value is passed over.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--full")) {
      seconds = 60;
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--clients") && i + 1 < argc) {
      clientCount = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--interval") && i + 1 < argc) {
      intervalMs = std::atoi(argv[++i]);
    }
  }
  const double period = intervalMs / 1000.0;

  // Written by whichever thread runs the action and read by main for the final lag, hence atomic.
  // It is declared before the dispatcher, whose actions refer to it.
  std::atomic<double> lastExec{0};
  TokenManager tokens;
  WorkerPool workers(4);
  InterpretInterface dispatcher(
      [&] {
        return std::vector<ActionPtr>{
            std::make_shared<BenchAction>("checkUpdate", [](Request&) {}),
            std::make_shared<BenchAction>("stamp",
                                          [&](Request& r) {
                                            // The time of execution travels in the reply, and from
                                            // it the client works out which run the push belongs
                                            // to.
                                            double t = wall_now();
                                            lastExec = t;
                                            r.add_to_Response(Json{{"Response", Json{{"t", t}}}});
                                          }),
            std::make_shared<BenchAction>("block", [](Request& r) {
              std::this_thread::sleep_for(std::chrono::seconds(2));
              r.add_to_Response(Json{{"Response", "done"}});
            })};
      },
      &tokens);
  WsClientSettings clientSettings;
  clientSettings.message_pause = std::chrono::milliseconds(0);
  clientSettings.admission.maxConnections = static_cast<std::size_t>(clientCount) + 1;  // the pushers and the blocker
  TamsaSocket tamsa(dispatcher, {}, clientSettings, &workers, &tokens);
  WsServerSettings serverSettings;
  serverSettings.address = "127.0.0.1";
  const int port = bench_port();
  serverSettings.ws_port = [port] { return port; };
  auto server = start_websocket_server(tamsa, serverSettings);
  server->restart();
  // Waits up to 5 s for the listener. Clients that dial earlier would be refused.
  for (int i = 0; i < 500 && !server->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server->listening()) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }

  // Clients connect and read their greeting.
  asio::io_context clientLoop;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < clientCount; ++i) {
    auto c = std::make_unique<Client>(clientLoop);
    beast::get_lowest_layer(c->ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    c->port = beast::get_lowest_layer(c->ws).socket().local_endpoint().port();
    c->ws.handshake("127.0.0.1", "/");
    c->ws.read(c->buffer);
    // A read appends to the buffer, so the greeting has to be removed or it would stand in front
    // of the first push.
    c->buffer.consume(c->buffer.size());
    clients.push_back(std::move(c));
  }
  // A handshake finished on the client side does not mean that the server has listed the client
  // yet. One missing from clients() below would never be subscribed and would add no samples.
  for (int i = 0; i < 500 && tamsa.connectedClientsCount() < clients.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // The channel runs on whole seconds of the wall clock; the pushers join it.
  const double origin = std::ceil(wall_now());
  tamsa.parseChannelConfig(Json{{"Requests", Json::array({{{"Request", "stamp"}, {"Interval", intervalMs}}})}}, "bench");
  for (auto& connection : tamsa.clients()) tamsa.subscribe("bench", connection);

  const double start = wall_now();
  const double end = start + seconds;
  // Each finished read starts the next, so a client has one read pending at a time. The function
  // refers to itself and to locals of main, which stay alive until the client thread is joined.
  std::function<void(Client&)> read = [&](Client& c) {
    c.ws.async_read(c.buffer, [&, cp = &c](beast::error_code ec, std::size_t) {
      if (ec) return;
      double received = wall_now();
      try {
        // A message without a numeric Response.t throws and is left out of the samples; reading
        // goes on after it.
        Json reply = Json::parse(beast::buffers_to_string(cp->buffer.data()));
        double exec = reply["Response"]["t"].get<double>();
        // The last grid point not after the execution: with origin 1000 and period 0.1, exec
        // 1000.3004 is 3.004 periods in, so due is 1000.3. The 1e-9 keeps a run exactly on its
        // point from falling into the slot before through rounding.
        double due = origin + std::floor((exec - origin) / period + 1e-9) * period;
        cp->samples.push_back({due, received});
      } catch (...) {
      }
      cp->buffer.consume(cp->buffer.size());
      // After the end no new read is started, so the loop runs out of work and stops by itself.
      if (received < end) read(*cp);
    });
  };
  // The first reads are set up before the loop's thread exists, so nothing else touches the
  // clients yet.
  for (int i = 0; i < clientCount; ++i) read(*clients[i]);
  // The limit of 3 s past the run lets the join below return even if a client receives nothing
  // more: 9 s for the short run.
  std::thread clientThread([&] { clientLoop.run_for(std::chrono::milliseconds(static_cast<long>((seconds + 3) * 1000))); });

  // Half-way, one more client asks for an action that blocks for 2 s.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
  // Taken before the blocker connects, so the window covers its connection and greeting as well
  // and comes out a little over 2 s.
  const double blockStart = wall_now();
  std::thread blocker([&] {
    // A loop of its own keeps these blocking calls away from the thread that reads the pushes.
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    ws.handshake("127.0.0.1", "/");
    beast::flat_buffer b;
    ws.read(b);  // greeting
    ws.write(asio::buffer(std::string(R"({"Request": "block"})")));
    b.consume(b.size());
    // Returns only when the action has finished, which sets the end of the window.
    ws.read(b);
  });
  blocker.join();
  const double blockEnd = wall_now();
  // The samples are filled by this thread without a lock, so they may be read only after the join.
  clientThread.join();

  // during holds the pushes due while the blocking action was under way, outside the others, so
  // their p99 values can be compared.
  std::vector<double> all, during, outside;
  std::size_t total = 0;
  for (int i = 0; i < clientCount; ++i) {
    for (const auto& s : clients[i]->samples) {
      double latency = (s.received - s.due) * 1000.0;
      all.push_back(latency);
      (s.due >= blockStart && s.due <= blockEnd ? during : outside).push_back(latency);
      ++total;
    }
  }
  // Counts the periods from origin rather than from start: a 6 s run begun at 1000.65 has origin
  // 1001 and end 1006.65, which gives 56 at 100 ms.
  const double expectedPerClient = std::floor((end - origin) / period);
  // How far the last execution lay behind its grid point. Whole periods are taken off, so the
  // figure stays below one period however long the run was.
  const double lag = (lastExec.load() - origin) - std::floor((lastExec.load() - origin) / period + 1e-9) * period;
  std::printf("clients %d, interval %d ms, %.0f s\n", clientCount, intervalMs, seconds);
  std::printf("pushes received: %zu (about %.0f per client expected)\n", total, expectedPerClient);
  std::printf("latency due->receipt: p50 %.2f ms, p99 %.2f ms\n", percentile(all, 0.5), percentile(all, 0.99));
  std::printf("schedule lag at the end: %.2f ms (grid does not drift)\n", lag * 1000.0);
  std::printf("while one action blocked %.2f s: p99 %.2f ms (%zu pushes), otherwise p99 %.2f ms\n",
              blockEnd - blockStart, percentile(during, 0.99), during.size(), percentile(outside, 0.99));

  // Ends the channel first, so nothing new is scheduled while the server and then the workers
  // stop.
  tamsa.clear_channel_threads("bench");
  server->shutdown();
  workers.stop();
  return 0;
}
