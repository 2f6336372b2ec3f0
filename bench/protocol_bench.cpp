// Command round trips between the gateway's TCP link and the simulator on
// loopback, beside a bare socket ping-pong of the same bytes. The link's
// 4 ms gap per transaction is part of the protocol; the summary prints the
// overhead above it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "sim/GatewayTcpLink.h"
#include "sim/Instrument.h"

using namespace quillon;
using namespace std::chrono;

namespace {

// Both strings end in ';', the only mark by which BareRig finds the end of a message in the byte
// stream.
const std::string kCommand = "#1,N?;";
const std::string kReply = "#1,N12345;";

// The gateway side of one simulated instrument on loopback.
struct LinkRig {
  // Members are built in the order of declaration. link is taken from gateway, so gateway has to
  // come first.
  LinkRig() : gateway(std::make_shared<sim::Instrument>(), seconds(10)), link(gateway.link) {}
  sim::GatewayTcpLink gateway;
  std::shared_ptr<TCPConnection> link;
};

// A bare echo of the same reply bytes over a loopback TCP connection.
struct BareRig {
  BareRig() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 1);
    // The kernel completes the connection from the listen queue, so connect returns before accept
    // is called and one thread can set up both ends.
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // Without TCP_NODELAY the kernel may hold back small writes, and the bare figure would include
    // that wait.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread owns peer and closes it when its loop ends. The rig keeps only the client end.
    echo = std::thread([peer] {
      char buf[64];
      std::string got;
      for (;;) {
        ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        // One recv may bring part of a command or several. Each ';' earns one reply and the rest
        // stays: "#1,N?;#1," sends one reply and leaves "#1,".
        while (got.find(';') != std::string::npos) {
          got.erase(0, got.find(';') + 1);
          ::send(peer, kReply.data(), kReply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(peer);
    });
  }
  ~BareRig() {
    ::shutdown(client, SHUT_RDWR);
    // The shutdown before this makes the thread's recv return 0, which ends its loop. Without it
    // the join would wait forever.
    echo.join();
    ::close(client);
  }
  void round_trip() {
    ::send(client, kCommand.data(), kCommand.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[64];
    // Only one command is under way at a time, so a ';' as the last byte means the reply is
    // complete, even if it came in pieces. A closed or failed connection ends the round trip
    // early.
    while (got.empty() || got.back() != ';') {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  int client = -1;
  std::thread echo;
};

// Built on the first call and then shared by the benchmark and the fixed-count run in main, so
// both use the same open connection.
LinkRig& link_rig() {
  static LinkRig rig;
  return rig;
}
BareRig& bare_rig() {
  static BareRig rig;
  return rig;
}

void BM_TcpLinkRoundTrip(benchmark::State& state) {
  auto& rig = link_rig();
  // Keeps the compiler from dropping a reply that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(rig.link->read_single(kCommand));
  state.SetItemsProcessed(state.iterations());
}
// Most of a round trip is waiting, which uses hardly any CPU time, so the rate has to come from
// real time.
BENCHMARK(BM_TcpLinkRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSocketPingPong(benchmark::State& state) {
  auto& rig = bare_rig();
  for (auto _ : state) rig.round_trip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSocketPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Mean wall time per call in microseconds. n must not be zero.
template <class F>
double mean_us(F&& f, int n) {
  const auto start = steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return duration<double, std::micro>(steady_clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Same run, a fixed count each, for the ratio.
  const int n = 200;
  // With the 4 ms gap, 200 link transactions take at least 0.8 s.
  const double link_us = mean_us([] { link_rig().link->read_single(kCommand); }, n);
  const double bare_us = mean_us([] { bare_rig().round_trip(); }, n);
  // If a link trip takes 4100 us and a bare one 20 us, the ratio is 205 and the overhead in the
  // next line is 4100 - 4000 - 20 = 80 us.
  std::printf("round trips/s: link %.1f, bare socket %.1f; ratio bare/link %.1f\n", 1e6 / link_us, 1e6 / bare_us,
              link_us / bare_us);
  std::printf("per transaction: link %.1f us = 4000 us protocol gap + %.1f us bare + %.1f us overhead\n", link_us,
              bare_us, link_us - 4000.0 - bare_us);
  benchmark::Shutdown();
  return 0;
}
