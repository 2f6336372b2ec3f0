// TCP link and instrument server against the simulator dialling in over
// loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "Device/discovery/TCPMonitor.h"
#include "Device/discovery/typeGetter.h"
#include "Device/exceptions.h"
#include "Device/protocol/connectionHelper.h"
#include "Measurement/SpectrumBands.h"
#include "sim/Instrument.h"
#include "sim/TcpDialer.h"
#include "support/TestSupport.h"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// The levels of a spectrum read's band bytes.
std::vector<double> levels_of(const SpectrumResult& s) {
  std::vector<double> levels;
  append_spectrum_levels(s.bandBytes, levels);
  return levels;
}

// Collects links handed on by the server.
struct Arrivals {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<TCPConnection>> links;
  std::vector<std::string> types;
  std::function<void(std::shared_ptr<TCPConnection>)> extra;
  void operator()(std::shared_ptr<TCPConnection> link) {
    if (extra) extra(link);
    std::lock_guard lock(m);
    links.push_back(std::move(link));
    cv.notify_all();
  }
  std::shared_ptr<TCPConnection> next(std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, wait, [&] { return !links.empty(); })) return nullptr;
    auto l = links.front();
    links.pop_front();
    return l;
  }
};

TcpServerSettings local_settings(int port) {
  TcpServerSettings s;
  s.port = [port] { return port; };
  s.bindAddress = "127.0.0.1";
  s.pass = 20ms;
  s.link.drainPause = 20ms;
  return s;
}

int raw_connect(int port) { return test::connect_loopback(port); }

class TcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_tcp_port();
    server_ = std::make_unique<TCPMonitor>([this](auto l) { arrivals_(l); }, local_settings(port_));
    server_->restart();
    ASSERT_TRUE(server_->running());
  }
  std::shared_ptr<TCPConnection> dial(sim::InstrumentConfig cfg = {}) {
    instrument_ = std::make_shared<sim::Instrument>(cfg);
    dialer_ = std::make_unique<sim::TcpDialer>(instrument_, port_);
    return arrivals_.next();
  }
  int port_ = 0;
  Arrivals arrivals_;
  std::unique_ptr<TCPMonitor> server_;
  std::shared_ptr<sim::Instrument> instrument_;
  std::unique_ptr<sim::TcpDialer> dialer_;
};

TEST_F(TcpLink, IdentifiesAndPollsAFullRound) {
  sim::InstrumentConfig cfg;
  cfg.type = "870";
  cfg.subtype = "3";
  cfg.serial = "A7001";
  auto link = dial(cfg);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->con_type, connectionEnum::TCP);
  EXPECT_EQ(link->defaultTimeout, 4000);
  EXPECT_EQ(_get_type(*link), "870");
  EXPECT_EQ(_get_subtype(*link), "3");
  connectionHelper h(link);
  EXPECT_EQ(h.serial, "A7001");
  EXPECT_TRUE(h.set_measurement_active(true));
  auto spectrum = h.read_spectrum();
  ASSERT_TRUE(spectrum);
  EXPECT_EQ(levels_of(*spectrum), (std::vector<double>{-12.34, 100.0, 25.0, 44.1, 50.0}));
  EXPECT_EQ(h.getValues(), cfg.values);
  EXPECT_EQ(h.getAveragedValues(), cfg.averaged);
  EXPECT_EQ(h.getGeneralValues(), cfg.general);
  EXPECT_EQ(h.get_status(), "1");
  EXPECT_EQ(h.getBattery(), 85);
  EXPECT_EQ(h.getDeviceName(), "Sim");
  auto file = h.downloadSetup();
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, instrument_->setup_file());
  auto folder = h.readFolderData(sim::Instrument::kWorkingFolder, 0, 8192);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, instrument_->folder_bytes(sim::Instrument::kWorkingFolder));
}

TEST_F(TcpLink, SplitAndSlowRepliesAreJoined) {
  auto link = dial();
  ASSERT_TRUE(link);
  instrument_->misbehave({sim::Misbehaviour::Kind::Split, "#1,W", 1, 2, 3});
  instrument_->misbehave({sim::Misbehaviour::Kind::Slow, "#7,UN", 1, 3, 5, 400});
  EXPECT_EQ(link->read_singleStr("#1,W?;"), "#1,W1.00;");
  EXPECT_EQ(link->read_singleStr("#7,UN;"), "#7,UN,Sim;");
}

TEST_F(TcpLink, SilenceTimesOutAndReleasesTheLock) {
  auto link = dial();
  ASSERT_TRUE(link);
  instrument_->misbehave({sim::Misbehaviour::Kind::Silence, "#1,W", 1});
  EXPECT_THROW(link->read_single("#1,W?;", true, 200), TimeoutError);
  EXPECT_FALSE(link->mutex.held());
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N12345;");
}

TEST_F(TcpLink, WrongGroupAndGarbageAreRefused) {
  auto link = dial();
  ASSERT_TRUE(link);
  instrument_->misbehave({sim::Misbehaviour::Kind::WrongGroup, "#1,W", 1});
  connectionHelper h(link);
  EXPECT_FALSE(h.getFirmware());
  EXPECT_EQ(h.getFirmware(), "1.00");
}

TEST_F(TcpLink, LostPeerEndsInDisconnected) {
  auto link = dial();
  ASSERT_TRUE(link);
  connectionHelper h(link);
  dialer_->stop();
  // The peer's close ends the next read (or a send meets the reset).
  bool lost = false;
  for (int i = 0; i < 5 && !lost; ++i) {
    try {
      h.read_spectrum(true, 500);
    } catch (const Disconnected&) {
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(link->socket()->closed());
  // The server drops the lost socket instead of keeping it until stop.
  test::eventually([&] { return server_->open_connections() == 0; });
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(TcpLink, AnEndedLinkLeavesNoNoteOfItsSocket) {
  auto link = dial();
  ASSERT_TRUE(link);
  EXPECT_EQ(server_->noted_sockets(), 1u);
  dialer_->stop();
  // The link's owner lets go and nobody else dials: the idle server forgets it all the same.
  link.reset();
  EXPECT_TRUE(test::eventually([&] { return server_->noted_sockets() == 0; })) << server_->noted_sockets();
}

TEST_F(TcpLink, PeerCloseMidReplyReturnsWhatCame) {
  auto link = dial();
  ASSERT_TRUE(link);
  instrument_->misbehave({sim::Misbehaviour::Kind::DropMidReply, "#1,N", 1});
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N1");
}

TEST_F(TcpLink, ServerStopClosesLinks) {
  auto link = dial();
  ASSERT_TRUE(link);
  server_->stop();
  EXPECT_FALSE(server_->running());
  EXPECT_THROW(link->read_single("#1,N?;"), Disconnected);
  EXPECT_THROW(link->write("#1;"), Disconnected);
  link->begin_transaction();  // the lock is free again
  link->end_transaction();
  server_->stop();  // second stop: nothing to do
}

TEST_F(TcpLink, SilentPeerDoesNotHoldBackTheNextInstrument) {
  // The silent peer's hand-on blocks in identification; the instrument that
  // arrives after it is handed on all the same.
  std::atomic<bool> silentHeld{false};
  arrivals_.extra = [&](std::shared_ptr<TCPConnection> l) {
    silentHeld = true;
    try {
      l->read_single("#1,U?;", true, 3000);
    } catch (const std::exception&) {
    }
  };
  int silent = raw_connect(port_);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(test::eventually([&] { return silentHeld.load(); }));  // its hand-on has begun
  auto link = dial();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->read_single("#1,N?;"), "#1,N12345;");
  ::close(silent);
}

TEST(TcpServer, OverdueIdentificationIsShutDown) {
  int port = test::free_tcp_port();
  auto settings = local_settings(port);
  settings.identifyDeadline = 300ms;
  std::atomic<bool> failed{false};
  TCPMonitor server(
      [&](std::shared_ptr<TCPConnection> l) {
        try {
          for (;;) l->read_single("#1,U?;", true, 60000);  // a chatty or silent peer never ends this
        } catch (const std::exception&) {
          failed = true;
        }
      },
      settings);
  server.restart();
  int fd = raw_connect(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::eventually([&] { return failed.load(); }));
  char b[64];
  ssize_t n;
  while ((n = ::recv(fd, b, sizeof b, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);  // the gateway closed its side
  ::close(fd);
  server.stop();
}

TEST(TcpServer, TakenPortLeavesServerStoppedAndRestartRecovers) {
  int port = test::free_tcp_port();
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  int current = port;
  auto settings = local_settings(port);
  settings.port = [&] { return current; };
  Arrivals arrivals;
  TCPMonitor server([&](auto l) { arrivals(l); }, settings);
  EXPECT_FALSE(server.port());
  server.restart();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.port(), port);
  ::close(blocker);
  current = test::free_tcp_port();
  server.restart();
  EXPECT_TRUE(server.running());
  auto inst = std::make_shared<sim::Instrument>();
  sim::TcpDialer d(inst, current);
  EXPECT_TRUE(arrivals.next());
}

TEST(TcpServer, WithoutHandlerConnectionsAreKeptUntilStop) {
  int port = test::free_tcp_port();
  TCPMonitor server(nullptr, local_settings(port));
  server.restart();
  int fd = raw_connect(port);
  ASSERT_GE(fd, 0);
  test::eventually([&] { return server.open_connections() > 0; });
  EXPECT_EQ(server.open_connections(), 1u);
  server.stop();
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  ::close(fd);
}

// A link over one end of a socket pair: the test writes the instrument's
// bytes into the other end, which is closed with the pair.
struct PairedLink {
  // `before`: bytes the instrument sent before the link was made.
  explicit PairedLink(std::chrono::milliseconds drainPause = 1ms, std::string_view before = {}) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
    if (!send(before)) throw std::runtime_error("write before the link");
    TcpLinkSettings settings;
    settings.drainPause = drainPause;
    link = std::make_unique<TCPConnection>(std::make_shared<TcpSocket>(ends[0]), settings);
  }
  ~PairedLink() { ::close(ends[1]); }
  bool send(std::string_view bytes) const {
    return ::write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  int ends[2];
  std::unique_ptr<TCPConnection> link;
};

TEST(TcpLinkDrain, PendingBytesAreDiscardedAtConstruction) {
  PairedLink pair(10ms, "#1,Nstale;");
  TCPConnection& link = *pair.link;
  ASSERT_TRUE(pair.send("#1,N9;"));
  link.begin_transaction();
  EXPECT_EQ(link.read(1000), "#1,N9;");
  link.end_transaction();
  // At most 64 bytes per read even when more wait.
  ASSERT_TRUE(pair.send(std::string(100, 'x')));
  link.begin_transaction();
  EXPECT_EQ(link.read(1000).size(), 64u);
  link.end_transaction();
}

// One receive may take more than one chunk: the rest is handed out by the
// next reads, in order and before the peer's close, and a drain drops it.
TEST(TcpLinkReceive, BytesPastOneChunkWaitForTheNextReadsAndADrainDropsThem) {
  {
    PairedLink pair;
    TCPConnection& link = *pair.link;
    std::string sent;
    for (int i = 0; i < 150; ++i) sent += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pair.send(sent));
    ASSERT_EQ(::shutdown(pair.ends[1], SHUT_WR), 0);
    link.begin_transaction();
    std::vector<std::string> chunks;
    for (std::string c = link.read(1000); !c.empty(); c = link.read(1000)) chunks.push_back(c);
    link.end_transaction();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], sent.substr(0, 64));
    EXPECT_EQ(chunks[1], sent.substr(64, 64));
    EXPECT_EQ(chunks[2], sent.substr(128));
  }
  PairedLink pair;
  TCPConnection& drained = *pair.link;
  const std::string stale = "#1,N" + std::string(90, '7') + ";";
  ASSERT_TRUE(pair.send(stale));
  drained.begin_transaction();
  EXPECT_EQ(drained.read(1000), stale.substr(0, 64));
  drained.end_transaction();
  drained.clear_queue();
  ASSERT_TRUE(pair.send("#1,N9;"));
  EXPECT_EQ(drained.read_single("#1,N?;"), "#1,N9;");
}

// A reply past one chunk that one receive takes whole is one reply, and the
// link is ready for the next.
TEST(TcpLinkReceive, AReplyPastOneChunkInOneReceiveIsReadWhole) {
  PairedLink pair;
  const std::string reply = "#1,N" + std::string(300, '7') + ";";
  ASSERT_TRUE(pair.send(reply));
  EXPECT_EQ(pair.link->read_single("#1,N?;"), reply);
  ASSERT_TRUE(pair.send("#1,W1;"));
  EXPECT_EQ(pair.link->read_single("#1,W?;"), "#1,W1;");
}

// Replies of the simulator over TCP, longer than one chunk, split across
// receives or arriving whole: each command gets exactly its own reply.
TEST_F(TcpLink, LongAndSplitRepliesKeepTheirFramingOverOneReceiveBuffer) {
  sim::InstrumentConfig cfg = sim::model_defaults("870");
  auto link = dial(cfg);
  ASSERT_TRUE(link);
  connectionHelper h(link);
  const auto whole = h.read_spectrum();
  ASSERT_TRUE(whole);
  ASSERT_GT(levels_of(*whole).size() * 2 + 6, 64u);  // more than one chunk
  EXPECT_EQ(h.getGeneralValues(), cfg.general);
  instrument_->misbehave({sim::Misbehaviour::Kind::Split, "#3", 1, 50, 2});
  const auto split = h.read_spectrum();
  ASSERT_TRUE(split);
  EXPECT_EQ(levels_of(*split), levels_of(*whole));
  EXPECT_EQ(h.getValues(), cfg.values);
  EXPECT_EQ(h.getAveragedValues(), cfg.averaged);
  EXPECT_EQ(link->read_singleStr("#1,N?;"), "#1,N" + cfg.serial + ";");
}

}  // namespace
