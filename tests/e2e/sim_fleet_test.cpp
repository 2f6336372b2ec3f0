// The simulator program driving many instruments from one process: each is
// identified by the built gateway, and an idle simulator does not wake.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/E2eWorld.h"
#include "e2e/SimProgram.h"

namespace quillon::e2e {
namespace {

// Times the process's threads went to sleep and were woken, or were
// preempted: every wake-up of any of them counts.
long long context_switches(pid_t pid) {
  long long total = 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Every thread of the process is asleep (state S) now.
bool all_asleep(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::size_t threads = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
    ++threads;
  }
  return threads > 0;
}

int listen_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A dialled instrument's link, and when it was accepted.
struct Arrival {
  int fd;
  std::chrono::steady_clock::time_point at;
};

// Up to `n` links accepted in the order they dialled, each within 20 s of the one before.
std::vector<Arrival> accept_links(int listener, std::size_t n) {
  std::vector<Arrival> links;
  pollfd p{listener, POLLIN, 0};
  while (links.size() < n && ::poll(&p, 1, 20000) == 1)
    links.push_back({::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), std::chrono::steady_clock::now()});
  return links;
}

// One command on an instrument's connection, and its reply up to ";".
std::string ask(int fd, const std::string& command) {
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) return {};
  std::string reply;
  char c = 0;
  pollfd p{fd, POLLIN, 0};
  while (reply.size() < 256 && ::poll(&p, 1, 10000) == 1 && ::read(fd, &c, 1) == 1) {
    reply += c;
    if (c == ';') break;
  }
  return reply;
}

TEST(SimFleet, EveryInstrumentOfOneProcessIsIdentifiedByTheGateway) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  SimProgram sim({"--count", "3", "--serial-prefix", "F", "--type", "870", "--port",
                  std::to_string(world.gw.ports().instruments)});
  ASSERT_TRUE(world.wait_results({"F0001", "F0002", "F0003"})) << world.api("getResults").dump();
  Json status = world.api("getStatus");
  for (const char* serial : {"F0001", "F0002", "F0003"}) {
    EXPECT_TRUE(entry_of(status, serial).is_object()) << serial << " " << status.dump();
  }
  EXPECT_TRUE(entry_of(status, "F0004").is_null());
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimFleet, AnIdleSimulatorDoesNotWakeUntilItIsAsked) {
  const int port = test::free_tcp_port();
  int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  SimProgram sim({"--count", "3", "--serial-prefix", "Q", "--port", std::to_string(port)});
  const std::vector<Arrival> links = accept_links(listener, 3);
  ASSERT_EQ(links.size(), 3u);
  // Every instrument answers: its threads are up and waiting.
  for (std::size_t i = 0; i < links.size(); ++i)
    EXPECT_EQ(ask(links[i].fd, "#1,N?;"), "#1,NQ000" + std::to_string(i + 1) + ";");

  // The window: 25 ticks of a 20 ms timer in this test. A simulator that
  // looked at its sockets every 20 ms would wake at least that often per
  // instrument; one that blocks does not wake at all.
  constexpr int kTicks = 25;
  ASSERT_TRUE(test::eventually([&] { return all_asleep(sim.pid()); }, std::chrono::seconds(10)));
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  ASSERT_GE(timer, 0);
  itimerspec every20ms{{0, 20'000'000}, {0, 20'000'000}};
  ::timerfd_settime(timer, 0, &every20ms, nullptr);
  const long long before = context_switches(sim.pid());
  std::uint64_t ticks = 0;
  while (ticks < kTicks) {
    std::uint64_t n = 0;
    if (::read(timer, &n, sizeof n) != sizeof n) break;
    ticks += n;
  }
  const long long wakes = context_switches(sim.pid()) - before;
  ::close(timer);
  EXPECT_LT(wakes, kTicks / 5) << "wake-ups over " << ticks << " ticks";

  // Still there when asked again.
  EXPECT_EQ(ask(links[1].fd, "#1,U?;"), "#1,U410;");
  // Stopped while its links are open: with every link closed first it may
  // end by itself before the signal, with the status that says so (1).
  EXPECT_EQ(sim.stop(), 0);
  for (const auto& link : links) ::close(link.fd);
  ::close(listener);
}

TEST(SimFleet, InstrumentsGivenAWindowDialAtMomentsOfTheirOwnWithinIt) {
  const int port = test::free_tcp_port();
  int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  SimProgram sim({"--count", "6", "--serial-prefix", "W", "--dial-over", "3", "--port", std::to_string(port)});
  const std::vector<Arrival> links = accept_links(listener, 6);
  ASSERT_EQ(links.size(), 6u);
  // The fixed draw puts the six about two seconds apart from first to last;
  // dialled all at once they would come within milliseconds.
  EXPECT_GE(links.back().at - links.front().at, std::chrono::seconds(1));
  // Each one is a whole instrument, the early ones as the late ones.
  std::vector<std::string> serials;
  for (const auto& link : links) serials.push_back(ask(link.fd, "#1,N?;"));
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"#1,NW0001;", "#1,NW0002;", "#1,NW0003;", "#1,NW0004;",
                                               "#1,NW0005;", "#1,NW0006;"}));
  EXPECT_EQ(sim.stop(), 0);
  for (const auto& link : links) ::close(link.fd);
  ::close(listener);
}

TEST(SimFleet, StoppedWhileStillDiallingItEndsAtOnce) {
  const int port = test::free_tcp_port();
  int listener = listen_loopback(port);
  ASSERT_GE(listener, 0);
  SimProgram sim({"--count", "4", "--serial-prefix", "S", "--dial-over", "3600", "--port", std::to_string(port)});
  // The first of the hour's moments may come at once or much later; the stop
  // does not wait for them.
  ASSERT_TRUE(test::eventually([&] { return all_asleep(sim.pid()); }, std::chrono::seconds(10)));
  EXPECT_EQ(sim.stop(), 0);
  ::close(listener);
}

TEST(SimFleet, RefusesCountsAndPrefixesOutOfBounds) {
  const std::vector<std::vector<std::string>> cases = {
      {"--count", "0"}, {"--count", "4097"}, {"--count", "-1"}, {"--count", "2", "--serial-prefix", "a/b"},
      {"--count", "2", "--serial-prefix", std::string(33, 'x')}, {"--serial-prefix", "P"}, {"--count", "2", "--pty"},
      {"--dial-over", "2"}, {"--count", "2", "--dial-over", "-1"}, {"--count", "2", "--dial-over", "3601"},
      {"--count", "2", "--dial-over", "nan"}, {"--count", "2", "--dial-over", "soon"}};
  for (const auto& args : cases) {
    SimProgram sim(args);
    int status = 0;
    ::waitpid(sim.pid(), &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args[0] << " " << args[1];
    sim.forget();
  }
}

}  // namespace
}  // namespace quillon::e2e
