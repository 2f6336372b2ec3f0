// Hostile and faulty peers on the TCP instrument link and server: each one is
// bounded (bytes, time, descriptors, workers) and costs the others nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Device/Device.h"
#include "Device/DeviceTestSupport.h"
#include "Device/ManagerTestSupport.h"
#include "Device/discovery/TCPMonitor.h"
#include "Device/exceptions.h"
#include "Device/links/ReplyLimits.h"
#include "Device/protocol/connectionHelper.h"
#include "core/Logger.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"
#include "support/CaptureLog.h"
#include "support/Descriptors.h"
#include "support/TestSupport.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

TcpServerSettings quick_settings(int port) {
  TcpServerSettings s;
  s.port = [port] { return port; };
  s.bindAddress = "127.0.0.1";
  s.pass = 20ms;
  s.link.drainPause = 10ms;
  return s;
}

// True once the gateway closed its side of `fd` (reads reach the end).
bool closed_by_gateway(int fd, std::chrono::seconds limit = 10s) {
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto end = Clock::now() + limit;
  char b[256];
  while (Clock::now() < end) {
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// One accepted link, handed to the test.
struct OneLink {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<TCPConnection> link;
  void operator()(std::shared_ptr<TCPConnection> l) {
    std::lock_guard lock(m);
    link = std::move(l);
    cv.notify_all();
  }
  std::shared_ptr<TCPConnection> wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [&] { return link != nullptr; });
    return link;
  }
};

// A server on a free port; the test gets its first arrival.
struct FirstArrival {
  explicit FirstArrival(const std::function<void(TcpServerSettings&)>& tune = nullptr) {
    auto settings = quick_settings(port);
    if (tune) tune(settings);
    server = std::make_unique<TCPMonitor>([this](auto l) { arrival(l); }, settings);
    server->restart();
  }
  // The simulator dials in; its link.
  std::shared_ptr<TCPConnection> dial(sim::InstrumentConfig config = {}) {
    instrument = std::make_shared<sim::Instrument>(config);
    dialer = std::make_unique<sim::TcpDialer>(instrument, port);
    return arrival.wait();
  }
  const int port = test::free_tcp_port();
  OneLink arrival;
  std::unique_ptr<TCPMonitor> server;
  std::shared_ptr<sim::Instrument> instrument;
  std::unique_ptr<sim::TcpDialer> dialer;
};

TEST(TcpHostilePeer, StreamWithoutReplyEndFailsTheCommandAtTheReplyCap) {
  FirstArrival at;
  const int peer = test::connect_loopback(at.port);
  ASSERT_GE(peer, 0);
  auto link = at.arrival.wait();
  ASSERT_TRUE(link);
  // Bytes without ";" for as long as the gateway takes them.
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    const std::string junk(4096, 'x');
    while (!stop && ::send(peer, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  struct Case {
    const char* command;
    std::size_t limit;
  };
  for (const Case& c : {Case{"#1,N?;", kTextReplyLimit}, Case{"#2,M?,R?;", kResultReplyLimit}}) {
    SCOPED_TRACE(c.command);
    try {
      link->read_single(c.command, true, 2000);
      ADD_FAILURE() << "a reply without end was taken";
    } catch (const ReplyTooLong& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.limit)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(link->mutex.held());
  }
  stop = true;
  ::shutdown(peer, SHUT_RDWR);
  streamer.join();
  ::close(peer);
}

TEST(TcpHostilePeer, PeerThatStopsReadingGetsASendTimeOutNotAHeldLink) {
  FirstArrival at;
  const int peer = test::connect_loopback(at.port);  // never reads
  ASSERT_GE(peer, 0);
  auto link = at.arrival.wait();
  ASSERT_TRUE(link);
  int small = 4096;
  ::setsockopt(link->socket()->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string block(64 * 1024, 'c');
  bool timedOut = false;
  // Loopback buffers hold a few MiB at most; the write must give up once they are full.
  for (int i = 0; i < 2000 && !timedOut; ++i) {
    link->begin_transaction();
    try {
      link->write(block, 200);
    } catch (const TimeoutError&) {
      timedOut = true;
    }
    link->end_transaction();
  }
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(link->mutex.held());
  ::close(peer);
}

TEST(TcpHostilePeer, FrozenPeerIsLostOnceSilentPastTheLimit) {
  FirstArrival at([](TcpServerSettings& s) { s.link.deadPeerAfter = 600ms; });
  auto link = at.dial();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N12345;");
  // Frozen: the connection stays open, nothing answers. Short reads time
  // out until the silence passes the limit; then the peer is gone.
  at.instrument->misbehave({sim::Misbehaviour::Kind::Silence, "", -1});
  const auto frozen = Clock::now();
  bool lost = false;
  for (int i = 0; i < 50 && !lost; ++i) {
    try {
      link->read_single("#1,N?;", true, 5000);
    } catch (const Disconnected&) {
      lost = true;
    } catch (const TimeoutError&) {
    }
  }
  EXPECT_TRUE(lost);
  EXPECT_LT(Clock::now() - frozen, 5s);  // the limit, not the 5 s read time-out, ended it
  EXPECT_TRUE(link->socket()->closed());
  EXPECT_TRUE(test::eventually([&] { return at.dialer->closed(); }, 10s));
}

TEST(TcpHostilePeer, AnsweringPeerStaysPastTheSilenceLimit) {
  FirstArrival at([](TcpServerSettings& s) { s.link.deadPeerAfter = 300ms; });
  auto link = at.dial();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N12345;");
  const auto quietUntil = Clock::now() + 600ms;
  while (Clock::now() < quietUntil) link->read_single("#1,W?;");
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N12345;");
  EXPECT_FALSE(link->socket()->closed());
}

TEST(TcpHostilePeer, RefusedPeerIsClosedAtOnce) {
  const int port = test::free_tcp_port();
  // The handler takes nothing up, as the device manager does with a link it refuses.
  TCPMonitor server([](std::shared_ptr<TCPConnection>) {}, quick_settings(port));
  server.restart();
  const int peer = test::connect_loopback(port);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(closed_by_gateway(peer));
  EXPECT_TRUE(test::eventually([&] { return server.open_connections() == 0; }, 10s));
  ::close(peer);
}

TEST(TcpHostilePeer, IdentificationsAreCappedAndTheNewestArrivalGoesFirst) {
  const int port = test::free_tcp_port();
  auto settings = quick_settings(port);
  settings.maxIdentifying = 2;
  settings.maxWaiting = 3;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;  // what each hand-on read, in the order they read it
  TCPMonitor server(
      [&](std::shared_ptr<TCPConnection> link) {
        std::string serial;
        try {
          serial = link->read_single("#1,N?;", true, 300);
        } catch (const std::exception&) {
        }
        std::unique_lock lock(m);
        order.push_back(serial);
        cv.wait(lock, [&] { return release; });
      },
      settings);
  server.restart();
  std::vector<int> silent;
  for (int i = 0; i < 6; ++i) {
    silent.push_back(test::connect_loopback(port));
    ASSERT_GE(silent.back(), 0);
  }
  // Two identifying, three waiting; the oldest waiting one was closed.
  ASSERT_TRUE(test::eventually([&] { return server.identifying() == 2 && server.waiting() == 3; }, 10s));
  EXPECT_TRUE(closed_by_gateway(silent[2]));
  // An instrument arriving now pushes out the next oldest and waits first in line.
  sim::InstrumentConfig config;
  config.serial = "NEWEST1";
  auto instrument = std::make_shared<sim::Instrument>(config);
  sim::TcpDialer dialer(instrument, port);
  EXPECT_TRUE(closed_by_gateway(silent[3]));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return order.size() >= 3;
  }, 10s));
  std::lock_guard lock(m);
  EXPECT_EQ(order[2], "#1,NNEWEST1;");
  for (int fd : silent) ::close(fd);
}

// With nothing to look at the accept loop sleeps until it is woken: a pass of
// an hour must hold up neither the next arrival nor the stop.
TEST(TcpHostilePeer, AnIdleServerIsWokenByFinishedWorkersAndByItsStop) {
  const int port = test::free_tcp_port();
  auto settings = quick_settings(port);
  settings.pass = std::chrono::hours(1);
  settings.maxIdentifying = 1;
  std::mutex m;
  std::vector<std::string> identified;
  auto server = std::make_unique<TCPMonitor>(
      [&](std::shared_ptr<TCPConnection> link) {
        const std::string serial = link->read_single("#1,N?;", true, 2000);
        std::lock_guard lock(m);
        identified.push_back(serial);
      },
      settings);
  server->restart();
  std::vector<std::unique_ptr<sim::TcpDialer>> dialers;
  for (const char* serial : {"FIRST01", "SECOND2"}) {
    sim::InstrumentConfig config;
    config.serial = serial;
    dialers.push_back(std::make_unique<sim::TcpDialer>(std::make_shared<sim::Instrument>(config), port));
  }
  // One identifies at a time: the second starts only once the first worker's end woke the loop.
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(m);
    return identified.size() == 2;
  }, 10s));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server->stop();
    stopped = true;
  });
  EXPECT_TRUE(test::eventually([&] { return stopped.load(); }, 10s));
  stopper.join();
}

TEST(TcpHostilePeer, AcceptWithoutDescriptorsBacksOffThenRecovers) {
  if (test::kTypeCheckNeedsDescriptors) GTEST_SKIP() << test::kTypeCheckNeedsDescriptorsReason;
  const int port = test::free_tcp_port();
  auto settings = quick_settings(port);
  settings.acceptBackoff = 100ms;
  std::atomic<int> handed{0};
  TCPMonitor server([&](std::shared_ptr<TCPConnection> l) {
    ++handed;
    l->socket()->close();
  }, settings);
  server.restart();
  // The peers' sockets are made first; they connect once no descriptor is
  // left, so they wait in the backlog while accept fails.
  // Every log file is open before the descriptors run out.
  logger().error("test", "error log open");
  logger().warning("test", "warning log open");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int highest = 0;
  for (int fd = 0; fd < 65536; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;  // every free number below the limit
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  const int handedBefore = handed.load();
  const auto started = Clock::now();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  for (int fd : peers) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Three failed accepts take the pauses 100 + 200 ms at least; a loop
  // without back-off would fail thousands of times in that while.
  ASSERT_TRUE(test::eventually([&] { return server.accept_failures() >= 3; }, 20s));
  const auto elapsed = Clock::now() - started;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(server.accept_failures(), 10);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_TRUE(test::eventually([&] { return handed.load() >= handedBefore + 3; }, 20s));
  for (int fd : peers) ::close(fd);
}

TEST(TcpHostilePeer, TricklingSetupReadEndsAtItsWholeReadDeadline) {
  FirstArrival at;
  sim::InstrumentConfig config;
  config.setupLength = 1500;
  auto link = at.dial(config);
  ASSERT_TRUE(link);
  test::CaptureLog log;
  ProtocolOptions options;
  options.log = &log;
  options.maxSetupReadTime = 800ms;
  connectionHelper helper(link, nullptr, options);
  // 200 bytes a second: every chunk is in time, the whole would take 7.5 s.
  at.instrument->misbehave({sim::Misbehaviour::Kind::Slow, "#4,4,0,", -1, 3, 5, 200});
  const auto started = Clock::now();
  EXPECT_FALSE(helper.loadSetup());
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(log.count_containing("not complete within 800 ms"), 1) << log.all();
  EXPECT_FALSE(link->mutex.held());
}

TEST(InstrumentIdentification, SerialAnsweredWithQuestionMarkForeverIsRefused) {
  // "#1,N?;" to every serial query: a bounded number of tries, then no device.
  sim::InstrumentConfig config;
  config.serial = "?";
  auto instrument = std::make_shared<sim::Instrument>(config);
  auto link = std::make_shared<sim::InProcessLink>(instrument);
  test::DeviceWorld world;
  auto services = world.services();
  services.identifyAttempts = 3;
  EXPECT_THROW(Device(link, "410", "1", false, services), std::runtime_error);
  const auto commands = instrument->commands();
  const auto asked = std::count(commands.begin(), commands.end(), "#1,N?;");
  EXPECT_GE(asked, 3 * connectionHelper::kIdentifyTries);
  EXPECT_LE(asked, 4 * connectionHelper::kIdentifyTries);  // the helper's own try plus three attempts
  EXPECT_EQ(world.registry.get_devices().size(), 0u);
}

}  // namespace
