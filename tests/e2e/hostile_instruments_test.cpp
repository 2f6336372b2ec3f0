// Hostile and faulty peers on the instrument port of the built gateway: a
// peer streaming bytes, a crowd of silent peers, an instrument that keeps
// redialling and one that freezes. Each is bounded, and real instruments
// are served all the same.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/E2eWorld.h"

namespace quillon::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Resident memory in KiB.
long long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// User plus system CPU time, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool registered(World& world, const std::string& serial) { return !entry_of(world.api("getStatus"), serial).is_null(); }

// The first result column of `serial` over the last `period` seconds.
Json history_values(World& world, const std::string& serial, int period) {
  Json e = entry_of(world.api("getResultsHistory", {{"period", period}, {"devices", Json::array({serial})}}), serial);
  return e.is_object() && !e["results"].empty() ? e["results"][0]["values"] : Json::array();
}

TEST(HostileInstruments, PeerStreamingBytesIsRefusedWithMemoryBoundedAndCpuIdle) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870020");
  ASSERT_TRUE(world.wait_results({"870020"}));
  const pid_t pid = world.gw.pid();
  const long long rssBefore = resident_kib(pid);

  const int peer = test::connect_loopback(world.gw.ports().instruments);
  ASSERT_GE(peer, 0);
  std::atomic<bool> refused{false};
  std::atomic<long long> sent{0};
  const double cpuBefore = cpu_seconds(pid);
  const auto started = Clock::now();
  std::thread streamer([&] {
    // Bytes with no ";" for as long as the gateway keeps the connection.
    const std::string junk(16384, 'z');
    for (;;) {
      const ssize_t n = ::send(peer, junk.data(), junk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    refused = true;
  });
  EXPECT_TRUE(eventually([&] { return refused.load(); }, std::chrono::seconds(120)))
      << "the streaming peer was never refused";
  const double cpuUsed = cpu_seconds(pid) - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  ::shutdown(peer, SHUT_RDWR);
  streamer.join();
  ::close(peer);
  // Whatever it sent, the gateway held no more than a few MiB of it, and
  // mostly waited instead of spinning on it.
  EXPECT_LT(resident_kib(pid) - rssBefore, 64 * 1024) << sent.load() << " bytes sent";
  EXPECT_LT(cpuUsed, 0.5 * wall) << cpuUsed << " s of CPU in " << wall << " s";
  EXPECT_EQ(result_names(entry_of(world.api("getResults"), "870020")).size(), 5u);
  EXPECT_TRUE(world.gw.running());
}

TEST(HostileInstruments, ThousandSilentPeersDoNotKeepARealInstrumentOut) {
  World world(Json{{"deviceTcpDeadPeerSeconds", 10}});
  ASSERT_TRUE(world.start()) << world.gw.output();
  std::vector<int> silent;
  for (int i = 0; i < 1100; ++i) {
    const int fd = test::connect_loopback(world.gw.ports().instruments);
    ASSERT_GE(fd, 0) << "connection " << i;
    silent.push_back(fd);
  }
  world.dial("870", "870021");
  EXPECT_TRUE(world.wait_results({"870021"}, std::chrono::seconds(120))) << world.gw.log("error.log").substr(0, 2000);
  EXPECT_TRUE(world.gw.running());
  for (int fd : silent) ::close(fd);
}

TEST(HostileInstruments, RedialledInstrumentsLeaveTheDescriptorCountFlat) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  const pid_t pid = world.gw.pid();
  constexpr int kInstruments = 20;
  constexpr int kRounds = 10;  // 200 dials in all
  std::vector<std::string> serials;
  for (int i = 0; i < kInstruments; ++i) serials.push_back("8700" + std::to_string(30 + i));
  auto round = [&] {
    for (const auto& s : serials) world.dial("870", s);
    if (!world.wait_status(serials, true)) return false;
    for (const auto& s : serials) world.hang_up(s);
    return world.wait_status(serials, false);
  };
  ASSERT_TRUE(round());
  // Once a round has gone, every lost instrument's socket and thread are freed.
  std::size_t baseline = 0;
  ASSERT_TRUE(eventually([&] {
    baseline = open_descriptors(pid);
    return baseline > 0;
  }));
  for (int r = 1; r < kRounds; ++r) ASSERT_TRUE(round()) << "round " << r;
  std::size_t now = 0;
  EXPECT_TRUE(eventually([&] {
    now = open_descriptors(pid);
    return now <= baseline + 5;
  }, std::chrono::seconds(30)))
      << now << " descriptors open, " << baseline << " after the first round";
}

TEST(HostileInstruments, FrozenInstrumentIsLostWithinTheSilenceLimitAndComesBackWithGaps) {
  World world(Json{{"deviceTcpDeadPeerSeconds", 3}});
  ASSERT_TRUE(world.start()) << world.gw.output();
  auto frozen = world.dial("870", "870060");
  world.dial("870", "870061");
  ASSERT_TRUE(world.wait_results({"870060", "870061"}));
  // Seconds reach the history once its writer runs.
  ASSERT_TRUE(eventually([&] { return history_values(world, "870060", 30).size() >= 2; }, std::chrono::seconds(60)));
  // Frozen without closing: the connection stays, nothing answers.
  frozen->misbehave({sim::Misbehaviour::Kind::Silence, "", -1});
  const auto since = Clock::now();
  ASSERT_TRUE(eventually([&] {
    return entry_of(world.api("getResults"), "870060").is_null() &&
           world.gw.log("error.log").find("device loop disconnected") != std::string::npos;
  }, std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - since, std::chrono::seconds(15));  // the 3 s limit, not a 15-minute TCP time-out
  EXPECT_TRUE(registered(world, "870061"));

  // Back under the same serial: the seconds it was away are gaps.
  world.hang_up("870060");
  world.dial("870", "870060");
  ASSERT_TRUE(world.wait_results({"870060"}));
  Json values;
  EXPECT_TRUE(eventually([&] {
    values = history_values(world, "870060", 60);
    // Seconds before, a gap while away, seconds after.
    bool number = false, gap = false, numberAfterGap = false;
    for (const auto& v : values) {
      if (!v.is_null()) {
        numberAfterGap = numberAfterGap || gap;
        number = true;
      } else if (number) {
        gap = true;
      }
    }
    return numberAfterGap;
  }, std::chrono::seconds(60)))
      << values.dump();
}

}  // namespace
}  // namespace quillon::e2e
