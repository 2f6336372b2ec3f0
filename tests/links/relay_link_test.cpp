// The cloud relay link over real TLS on 127.0.0.1: a local relay server
// with a CA made at test time links, asks, drops, refuses and stalls; the
// link answers for a simulated instrument and comes back with back-off.
#include <gtest/gtest.h>

#include <thread>

#include "links/NeridaConnection.h"
#include "links/RelayTestSupport.h"
#include "support/RelayTestServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

const TestCertificates& certificates() {
  static TempDir folder;
  static const TestCertificates made = make_test_certificates(folder.path());
  return made;
}

// Short waits so back-off runs in a fraction of a second; the test CA only.
ReconnectSettings test_link_settings(int port, const std::filesystem::path& ca_file, LoggerClass* log) {
  ReconnectSettings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.reconnect_delay = 100ms;
  s.max_reconnect_delay = 400ms;
  s.delay_after_connection = 100ms;
  s.min_delay = 20ms;
  s.stable_after = 10s;
  s.connect_timeout = 2s;
  s.io_timeout = 5s;
  s.ca_file = ca_file;
  s.default_trust = false;
  s.log = log;
  return s;
}

class RelayLink : public ::testing::Test {
 protected:
  RelayLink() : server_(certificates().server_cert, certificates().server_key), sim_(sim_of_type("630")) {}
  // A link's thread may outlive its object for a moment: it ends before the log and the instrument go.
  ~RelayLink() override {
    for (const auto& manager : managers_) {
      manager->close_connection();
      EXPECT_TRUE(manager->wait_until_ended(20s));
    }
  }

  ReconnectSettings link_settings() { return test_link_settings(server_.port(), certificates().ca_cert, &log_); }

  NeridaSettings relay_settings() {
    NeridaSettings s;
    s.host = "127.0.0.1";
    s.devHost = "127.0.0.1";
    s.port = server_.port();
    s.handler = handler_settings(&log_);
    s.link = link_settings();
    s.log = &log_;
    return s;
  }

  std::unique_ptr<NeridaConnection> link(const NeridaSettings& settings) {
    auto made = std::make_unique<NeridaConnection>(sim_.helper, "12345", "630", settings);
    managers_.push_back(made->conn_manager);
    return made;
  }
  std::unique_ptr<NeridaConnection> link() { return link(relay_settings()); }

  std::vector<std::string> warnings_containing(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& text : log_.texts(LoggerClass::Level::Warning)) {
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }

  CaptureLog log_;
  RelayTestServer server_;
  SimInstrument sim_;
  std::vector<std::shared_ptr<ConnectionManager>> managers_;
};

TEST_F(RelayLink, LinksAndAnswersTheRelaysRequests) {
  auto relay = link();
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return relay->isConnected(); }));
  session->send("xAB;#7,QD,0;");
  EXPECT_EQ(session->read_until(";"), ">AB#7,QD,quillon_linux,0,1.2.3,0;");
  session->send("xCD;#1,N?;#1,U?;");
  EXPECT_EQ(session->read_until("#1,U630;"), ">CD#1,N12345;#1,U630;");
  session->send("#7,MD,c;");
  EXPECT_EQ(session->read_until(";").size(), std::string("#7,MD,;").size() + 32);
  relay->close();
  EXPECT_TRUE(session->peer_closed());
  EXPECT_TRUE(relay->conn_manager->wait_until_ended(5s));
  EXPECT_FALSE(relay->isConnected());
  EXPECT_TRUE(warnings_containing("Connection lost").empty());
}

// The relay ends the link with a TLS close notification, then without one
// (a plain TCP close): both are the end of the data, not an error.
TEST_F(RelayLink, ServerDropComesBackAndAnswersAgain) {
  auto relay = link();
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  const std::pair<const char*, void (test::RelaySession::*)()> drops[] = {
      {"close notify", &test::RelaySession::close}, {"no close notify", &test::RelaySession::drop_without_notice}};
  std::size_t round = 0;
  for (const auto& [how, drop] : drops) {
    ++round;
    ((*session).*drop)();
    session = server_.next_session();
    ASSERT_TRUE(session) << how;
    EXPECT_TRUE(eventually([&] {
      return log_.count_containing("No incoming data, connection may be broken") == static_cast<int>(round);
    })) << how;
    EXPECT_EQ(warnings_containing("Connection lost, will attempt to reconnect...").size(), round) << how;
    EXPECT_EQ(log_.count_containing("SSL Error"), 0) << how;
    session->send("xAB;#1,N?;");
    EXPECT_EQ(session->read_until(";"), ">AB#1,N12345;") << how;
  }
  relay->close();
  EXPECT_TRUE(relay->conn_manager->wait_until_ended(5s));
}

TEST_F(RelayLink, BadRequestsEndTheConnectionWithALogLineAndItComesBack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xff\xfe#1,N?;", 8), "Unexpected error in data loop: the request is not valid UTF-8"},
      {"xAB;#9,6,0,99999999;", "Unexpected error in data loop: bad payload length 99999999"},
  };
  auto relay = link();
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  for (const auto& [request, line] : cases) {
    SCOPED_TRACE(line);
    session->send(request);
    EXPECT_TRUE(session->peer_closed());
    EXPECT_TRUE(eventually([&, line = line] { return log_.count_containing(line) == 1; }));
    session = server_.next_session();
    ASSERT_TRUE(session);
  }
  session->send("xAB;#1,N?;");
  EXPECT_EQ(session->read_until(";"), ">AB#1,N12345;");
  relay->close();
}

TEST_F(RelayLink, RefusingServerIsRetriedWithDoublingWaitsUpToTheCap) {
  server_.refuse();
  auto relay = link();
  ASSERT_TRUE(eventually([&] { return warnings_containing("Connection failed, retrying in ").size() >= 4; }));
  const auto waits = warnings_containing("Connection failed, retrying in ");
  EXPECT_EQ(waits[0], "Connection failed, retrying in 0.1 seconds...");
  EXPECT_EQ(waits[1], "Connection failed, retrying in 0.2 seconds...");
  EXPECT_EQ(waits[2], "Connection failed, retrying in 0.4 seconds...");
  EXPECT_EQ(waits[3], "Connection failed, retrying in 0.4 seconds...");
  EXPECT_GE(log_.count_containing("Failed to establish connection: "), 4);
  server_.listen_again();
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] { return relay->isConnected(); }));
  relay->close();
}

TEST_F(RelayLink, ServerThatDropsAtOnceIsNeverHitInATightLoop) {
  server_.set_mode(RelayTestServer::Mode::DropAtOnce);
  auto relay = link();
  ASSERT_TRUE(eventually([&] { return server_.accepted() >= 5; }));
  relay->close();
  ASSERT_TRUE(relay->conn_manager->wait_until_ended(5s));
  const auto times = server_.accept_times();
  // Waits of 0.1, 0.2, 0.4, 0.4 s, each shrunk by the jitter at most to 80 %.
  const std::vector<double> nominal{0.1, 0.2, 0.4, 0.4};
  for (std::size_t i = 0; i + 1 < 5; ++i) {
    const double gap = std::chrono::duration<double>(times[i + 1] - times[i]).count();
    EXPECT_GE(gap, nominal[i] * 0.8 - 0.005) << "between attempts " << i << " and " << i + 1;
  }
  EXPECT_FALSE(relay->isConnected());
}

TEST_F(RelayLink, ConnectionsThatEndAtOnceBackOffToo) {
  server_.set_mode(RelayTestServer::Mode::DropAfterHandshake);
  auto relay = link();
  ASSERT_TRUE(eventually([&] { return warnings_containing("Connection ended soon after it was made").size() >= 3; }));
  relay->close();
  ASSERT_TRUE(relay->conn_manager->wait_until_ended(5s));
  const auto waits = warnings_containing("Connection ended soon after it was made");
  EXPECT_EQ(waits[0], "Connection ended soon after it was made, retrying in 0.1 seconds...");
  EXPECT_EQ(waits[1], "Connection ended soon after it was made, retrying in 0.2 seconds...");
  EXPECT_EQ(waits[2], "Connection ended soon after it was made, retrying in 0.4 seconds...");
}

TEST_F(RelayLink, StallingHandshakeTimesOutThenTheLinkComesUp) {
  server_.set_mode(RelayTestServer::Mode::Stall);
  NeridaSettings settings = relay_settings();
  settings.link.io_timeout = 300ms;
  auto relay = link(settings);
  ASSERT_TRUE(eventually([&] { return warnings_containing("SSL connection failed: ").size() >= 1; }));
  EXPECT_FALSE(relay->isConnected());
  server_.set_mode(RelayTestServer::Mode::Serve);
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return relay->isConnected(); }));
  // A quiet relay is no lost relay: the read times out and the link stays.
  ASSERT_TRUE(eventually([&] { return log_.count_containing("Nerida socket timeout: ") >= 2; }));
  EXPECT_TRUE(relay->isConnected());
  session->send("xAB;#1,N?;");
  EXPECT_EQ(session->read_until(";"), ">AB#1,N12345;");
  relay->close();
}

TEST_F(RelayLink, CloseFromAnotherThreadEndsABlockedReadAtOnce) {
  NeridaSettings settings = relay_settings();
  settings.link.io_timeout = 60s;
  auto relay = link(settings);
  auto session = server_.next_session();
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return relay->isConnected(); }));
  std::thread closer([&] { relay->close(); });
  closer.join();
  EXPECT_TRUE(relay->conn_manager->wait_until_ended(5s));
  EXPECT_TRUE(warnings_containing("Connection lost").empty());
}

struct RefusedPeer {
  std::string label;
  std::string certificate_name;
  bool with_ip;
  bool missing_ca;
  bool trust_issuer;  // the CA that signed the server's certificate is the one trusted
  std::string warning;
};

void PrintTo(const RefusedPeer& c, std::ostream* os) { *os << c.label; }

class RelayRefusal : public ::testing::TestWithParam<RefusedPeer> {};

TEST_P(RelayRefusal, NeverConnects) {
  const RefusedPeer& c = GetParam();
  TempDir folder;
  const auto certs = make_test_certificates(folder.path(), c.certificate_name, c.with_ip);
  RelayTestServer server(certs.server_cert, certs.server_key);
  CaptureLog log;
  ReconnectSettings s = test_link_settings(
      server.port(), c.missing_ca ? folder / "absent.crt" : c.trust_issuer ? certs.ca_cert : certificates().ca_cert,
      &log);
  s.max_reconnect_delay = 100ms;
  bool called = false;
  auto manager = ConnectionManager::create([&](ConnectionManager&) { called = true; }, s);
  manager->start_connection();
  ASSERT_TRUE(eventually([&] { return log.count_containing(c.warning) >= 2; }));
  manager->close_connection();
  ASSERT_TRUE(manager->wait_until_ended(5s));
  EXPECT_FALSE(called);
  EXPECT_FALSE(manager->isConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayRefusal,
    ::testing::Values(RefusedPeer{"other_name", "relay.invalid", false, false, true, "SSL connection failed: "},
                      // Signed by a CA of its own, which the link does not trust.
                      RefusedPeer{"untrusted_issuer", "localhost", true, false, false, "SSL connection failed: "},
                      RefusedPeer{"missing_ca_file", "localhost", true, true, true, "Unexpected error during SSL setup: "}),
    [](const auto& info) { return info.param.label; });

TEST(ConnectionManager, CloseBeforeStartMakesNoAttempt) {
  RelayTestServer server(certificates().server_cert, certificates().server_key);
  CaptureLog log;
  ReconnectSettings s = test_link_settings(server.port(), certificates().ca_cert, &log);
  auto manager = ConnectionManager::create([](ConnectionManager&) {}, s);
  manager->close_connection();
  manager->close_connection();
  manager->start_connection();
  ASSERT_TRUE(manager->wait_until_ended(5s));
  EXPECT_EQ(server.accepted(), 0);
}

}  // namespace
}  // namespace quillon::test
