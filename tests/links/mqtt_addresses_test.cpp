// The broker client finds its broker at any of the addresses its name has
// (a dead one first: refused, silent, or an IPv6 address without a
// listener), names the cause of each failed attempt, and a connect still
// waiting for its answer ends at once when told and leaves no socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "links/MqttLinkTestSupport.h"
#include "links/MqttPublisher.h"
#include "support/NetNamespace.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::MqttTestBroker;
using test::PublisherFixture;
using test::error_of;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// The test's name for the broker, with the addresses it resolves to.
class NameWithAddresses {
 public:
  NameWithAddresses(std::string name, std::vector<std::string> addresses) {
    set_broker_resolver([name, addresses](const std::string& host) -> std::vector<std::string> {
      if (host == name) return addresses;
      throw BrokerNameUnresolved("unknown test name");
    });
  }
  ~NameWithAddresses() { set_broker_resolver({}); }
};

enum class Dead { Refused, Silent, RefusedV6 };
struct AddressCase {
  const char* name;
  Dead dead;
  const char* cause;  // as the log names it
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class MqttBrokerAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(MqttBrokerAddresses, ABrokerBehindADeadAddressIsReachedWithinOneAttemptTime) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const AddressCase& c = GetParam();
  test::NetNamespace ns;
  MqttTestBroker broker({"", "", false, false, &ns});
  std::string dead;
  switch (c.dead) {
    case Dead::Refused: dead = ns.routed_address(1, true); break;
    case Dead::Silent: dead = ns.routed_address(2, false); break;
    case Dead::RefusedV6: dead = ns.inside_address_v6(); break;
  }
  PublisherFixture f;
  f.point_at(broker, Json{{"host", "broker.test"}});
  NameWithAddresses name("broker.test", {dead, broker.address()});
  auto settings = f.settings();
  settings.session.answer_limit = 1000ms;
  settings.ack_timeout = 1000ms;
  MqttPublisher publisher(settings);

  const auto start = Clock::now();
  EXPECT_EQ(error_of([&] { publisher.connect(); }), "") << f.env.log.all();
  EXPECT_LT(since(start), 1000ms + 1000ms);
  EXPECT_TRUE(publisher.connected());
  const std::string failed = "MQTT connection to broker.test:" + std::to_string(broker.port()) + " (" + dead +
                             ") failed: " + c.cause + "; trying the next address";
  EXPECT_EQ(f.env.log.count_containing(failed), 1u) << f.env.log.all();
  EXPECT_EQ(f.env.log.count_containing("MQTT broker link down"), 0u) << f.env.log.all();
}

INSTANTIATE_TEST_SUITE_P(
    Links, MqttBrokerAddresses,
    ::testing::Values(AddressCase{"Refused", Dead::Refused, "Connection refused"},
                      AddressCase{"Silent", Dead::Silent,
                                  "no answer from the broker within 1000 ms (the TCP connection was never accepted)"},
                      AddressCase{"Ipv6WithoutAListener", Dead::RefusedV6, "Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback TCP listener that refuses (no listener), resets every
// connection it accepts, or accepts and never answers.
enum class Peer { Refusing, Resetting, Silent };

class LoopbackPeer {
 public:
  explicit LoopbackPeer(Peer kind) : kind_(kind) {
    fd_ = test::bind_loopback(port_);
    if (kind == Peer::Refusing) return;  // bound, never listening: the port refuses
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int c : kept_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // The connections a silent peer holds; -1 until the first.
  int first_connection() const { return first_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (kind_ == Peer::Resetting) {
        const linger now{1, 0};  // a reset, not an orderly close
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(c);
        continue;
      }
      kept_.push_back(c);
      int none = -1;
      first_.compare_exchange_strong(none, c);
    }
  }
  Peer kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> first_{-1};
  std::vector<int> kept_;  // only the serving thread, then the destructor
  std::thread thread_;
};

struct CauseCase {
  const char* name;
  Peer peer;
  bool tls;
  const char* cause;
  // Over TLS the reset may reach the handshake as the end of the stream.
  const char* or_cause = nullptr;
};
void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class MqttFailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(MqttFailureCause, TheConnectAndTheLogNameWhatTheBrokerAnswered) {
  const CauseCase& c = GetParam();
  LoopbackPeer peer(c.peer);
  PublisherFixture f;
  f.set("host", "localhost");
  f.set("port", peer.port());
  f.set("ssl", c.tls);
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made.path());
  f.use_tls_files(certs, true, false);
  auto settings = f.settings();
  settings.session.answer_limit = 300ms;
  settings.ack_timeout = 3s;
  MqttPublisher publisher(settings);
  const std::string failed = "MQTT connection to localhost:" + std::to_string(peer.port()) + " failed: ";
  const std::string error = error_of([&] { publisher.connect(); });
  std::string cause = c.cause;
  if (c.or_cause && error == failed + c.or_cause) cause = c.or_cause;
  EXPECT_EQ(error, failed + cause) << f.env.log.all();
  const std::string down = "MQTT broker link down (" + cause + ")";
  EXPECT_TRUE(test::eventually([&] { return f.env.log.count_containing(down) >= 1; })) << f.env.log.all();
  if (c.peer != Peer::Silent) {
    EXPECT_EQ(f.env.log.count_containing("no answer"), 0u) << f.env.log.all();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, MqttFailureCause,
    ::testing::Values(CauseCase{"Refused", Peer::Refusing, false, "Connection refused"},
                      CauseCase{"Reset", Peer::Resetting, false, "Connection reset by peer"},
                      CauseCase{"Silent", Peer::Silent, false, "no answer from the broker within 300 ms"},
                      CauseCase{"TlsRefused", Peer::Refusing, true, "Connection refused"},
                      CauseCase{"TlsReset", Peer::Resetting, true, "Connection reset by peer",
                                "TLS failure: OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading"},
                      CauseCase{"TlsSilent", Peer::Silent, true, "no answer from the broker within 300 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// True when the peer's end of `fd` has gone (end of stream or reset) within
// `limit`; what it sent before is read past.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

TEST(MqttPromptStop, AConnectWaitingForASilentBrokerEndsAtOnceAndItsSocketCloses) {
  LoopbackPeer peer(Peer::Silent);
  PublisherFixture f;
  f.set("host", "localhost");
  f.set("port", peer.port());
  auto settings = f.settings();
  settings.ack_timeout = 10s;
  MqttPublisher publisher(settings);
  std::atomic<bool> returned{false};
  std::string error = "not returned";
  std::thread connecting([&] {
    error = error_of([&] { publisher.connect(); });
    returned = true;
  });
  ASSERT_TRUE(test::eventually([&] { return peer.first_connection() >= 0; }));
  const auto start = Clock::now();
  publisher.interrupt();
  ASSERT_TRUE(test::eventually([&] { return returned.load(); }, 2s));
  EXPECT_LT(since(start), 500ms);
  connecting.join();
  EXPECT_EQ(error, "");  // left to the next change, not a failure
  publisher.close();
  EXPECT_LT(since(start), 500ms);
  EXPECT_TRUE(closed_by_peer(peer.first_connection(), 100ms));
  EXPECT_FALSE(publisher.connected());
}

TEST(MqttPromptStop, NeitherAConnectNorAStopWaitsForAHangingLookup) {
  PublisherFixture f;
  f.set("host", "slow.test");
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> entered{0}, left{0};
  set_broker_resolver([&](const std::string&) -> std::vector<std::string> {
    ++entered;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
    ++left;
    throw BrokerNameUnresolved("no answer");
  });
  MqttPublisher publisher(f.settings());
  std::atomic<bool> returned{false};
  std::thread connecting([&] {
    error_of([&] { publisher.connect(); });
    returned = true;
  });
  ASSERT_TRUE(test::eventually([&] { return entered.load() == 1; }));
  auto start = Clock::now();
  publisher.interrupt();
  ASSERT_TRUE(test::eventually([&] { return returned.load(); }, 2s));
  EXPECT_LT(since(start), 500ms);
  connecting.join();
  // The network thread tries again after its wait, and hangs in the lookup too.
  ASSERT_TRUE(test::eventually([&] { return entered.load() == 2; }));
  start = Clock::now();
  publisher.close();
  EXPECT_LT(since(start), 500ms);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // The lookups given up on end by themselves.
  ASSERT_TRUE(test::eventually([&] { return left.load() == entered.load(); }));
  EXPECT_EQ(f.env.log.count_containing("left to the next settings change during the lookup"), 1u) << f.env.log.all();
  set_broker_resolver({});
}

}  // namespace
}  // namespace quillon
