// The broker client against a real mosquitto on 127.0.0.1: plain, with a
// password file, TLS from a test CA, client certificates required; lost
// brokers, refusals and settings the client must turn down.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/Subprocess.h"
#include "links/MqttLinkTestSupport.h"
#include "links/MqttPublisher.h"
#include "support/Descriptors.h"
#include "support/MqttTestSubscriber.h"
#include "support/PrivateMount.h"
#include "support/TestCertificates.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::MqttBrokerOptions;
using test::MqttTestBroker;
using test::MqttTestSubscriber;
using test::PublisherFixture;
using test::error_of;

TEST(MqttPublisher, PublishesTextsUnderTheirTopicsOnAPlainBroker) {
  MqttTestBroker broker;
  MqttTestSubscriber watch(broker.watch_port());
  PublisherFixture f;
  f.point_at(broker);
  MqttPublisher publisher(f.settings());
  publisher.connect();
  EXPECT_TRUE(publisher.connected());
  EXPECT_EQ(publisher.connResult(), 0);
  EXPECT_TRUE(f.env.log.has_prefix(LoggerClass::Level::Info, "Connected successfully"));
  publisher.publish("{\"a\": 1}", "site/one");
  publisher.publish("second", "site/two");
  // The wait is on the topic published last. The checks on site/one then rely on the broker
  // passing messages on in the order it got them.
  ASSERT_TRUE(watch.wait_count(1, "site/two"));
  ASSERT_EQ(watch.on("site/one").size(), 1u);
  EXPECT_EQ(watch.on("site/one")[0].payload, "{\"a\": 1}");
  EXPECT_EQ(watch.on("site/two")[0].payload, "second");
}

// One row of the login table: what the broker demands, what the client is given, and how it must
// end. The rows fill the broker braces with user name, password, TLS and required client
// certificate, in that order.
struct LoginCase {
  const char* name;
  MqttBrokerOptions broker;
  // The text for the client's password file. It is kept apart from the broker's own password so
  // that a row can hand the client a wrong one.
  std::string password_file;  // "-" no file
  bool tls_ca = false;
  bool client_cert = false;
  bool accepted;
  // Matched as a substring, and not looked at on accepted rows, which leave it empty.
  std::string failure;  // part of the error when refused
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class MqttLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(MqttLogin, ConnectsOnlyWithWhatTheBrokerRequires) {
  const LoginCase& c = GetParam();
  MqttTestBroker broker(c.broker);
  MqttTestSubscriber watch(broker.watch_port());
  PublisherFixture f;
  // The user name is set whenever the broker has one, also on the row without a password file.
  // That row therefore logs in with a name but no password.
  f.point_at(broker, Json{{"username", c.broker.username.empty() ? "" : "gateway"}});
  if (c.password_file != "-") test::write_file(f.files.password, c.password_file);
  // certificates() tests false for a broker without TLS, and the client then keeps its plain
  // settings. The two flags choose which files it gets: the CA, and the client certificate with
  // its key.
  if (broker.certificates()) f.use_tls_files(*broker.certificates(), c.tls_ca, c.client_cert);
  MqttPublisher publisher(f.settings());
  const std::string error = error_of([&] { publisher.connect(); });
  if (c.accepted) {
    ASSERT_EQ(error, "") << broker.log();
    publisher.publish("hello", "login/ok");
    EXPECT_TRUE(watch.wait_count(1, "login/ok"));
  } else {
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    EXPECT_FALSE(publisher.connected());
    publisher.publish("lost", "login/refused");  // a failed client drops it, nothing breaks
  }
}

// The expected texts follow the place of the refusal. A bad password is answered by the broker
// with a result code, while a TLS failure comes before any such answer and is matched by the word
// "failed" alone. The case names become part of the test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Brokers, MqttLogin,
    ::testing::Values(
        LoginCase{"PasswordRight", {"gateway", "s3cret", false, false}, "s3cret", false, false, true, ""},
        LoginCase{"PasswordWrong", {"gateway", "s3cret", false, false}, "wrong", false, false, false,
                  "MQTT connection failed with result code"},
        LoginCase{"PasswordMissing", {"gateway", "s3cret", false, false}, "-", false, false, false,
                  "MQTT connection failed with result code"},
        LoginCase{"TlsWithTheTestCa", {"", "", true, false}, "-", true, false, true, ""},
        // The system's authorities do not know the test CA: the handshake fails.
        LoginCase{"TlsWithSystemCasThatLackTheTestCa", {"", "", true, false}, "-", false, false, false, "failed"},
        LoginCase{"ClientCertificateGiven", {"", "", true, true}, "-", true, true, true, ""},
        LoginCase{"ClientCertificateMissing", {"", "", true, true}, "-", true, false, false, "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MqttPublisher, TlsWithoutAnUploadedCaTrustsTheSystemAuthoritiesAlone) {
  MqttTestBroker broker({"", "", true, false});
  MqttTestSubscriber watch(broker.watch_port());
  PublisherFixture f;
  f.point_at(broker);  // no CA file: the system's bundle decides
  // Guards the premise: with a CA file in place the connect could succeed without the system's
  // bundle playing a part.
  ASSERT_FALSE(std::filesystem::exists(f.files.ca_cert));
  // The test CA stands at the path of the system's bundle while the callable runs, so a successful
  // connect shows that the bundle was consulted. A non-empty result is the reason why the mount
  // could not be made, and the test is then skipped rather than failed.
  const std::string skipped = test::run_with_bind_mount(broker.certificates()->ca_cert, test::system_ca_bundle(), [&] {
    MqttPublisher publisher(f.settings());
    ASSERT_EQ(error_of([&] { publisher.connect(); }), "") << broker.log();
    publisher.publish("signed by the system's authority", "tls/system");
    EXPECT_TRUE(watch.wait_count(1, "tls/system"));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(watch.on("tls/system").at(0).payload, "signed by the system's authority");
}

TEST(MqttPublisher, AnUnusableTlsFileFailsTheConnectBeforeAnyConnection) {
  // This broker requires a client certificate, yet none of the rows gets far enough for it to ask
  // for one.
  MqttTestBroker broker({"", "", true, true});
  struct Case {
    const char* what;
    std::string ca, cert, key;  // "" no file; "*" the right one
    std::string error;
  } cases[] = {
      {"garbage CA", "not a certificate", "", "", "MQTT TLS set-up failed: the CA certificate cannot be read"},
      {"certificate without key", "*", "*", "", "MQTT TLS set-up failed: a client certificate without its key"},
      {"key without certificate", "*", "", "*", "MQTT TLS set-up failed: a client key without its certificate"},
      {"key of another certificate", "*", "*", "server", "MQTT TLS set-up failed: the client key does not belong"},
  };
  const auto& certs = *broker.certificates();
  for (const auto& c : cases) {
    PublisherFixture f;
    f.point_at(broker);
    // Lays out one file as the row says: nothing for an empty text, a copy of `right` for "*" or
    // "server", and otherwise the text itself as the content.
    auto put = [](const std::string& what, const std::filesystem::path& right, const std::filesystem::path& to) {
      if (what == "*" || what == "server") std::filesystem::copy_file(right, to);
      else if (!what.empty()) test::write_file(to, what);
    };
    put(c.ca, certs.ca_cert, f.files.ca_cert);
    put(c.cert, certs.client_cert, f.files.cert_file);
    // The server's key is a readable key that does not fit the client certificate. The failure
    // therefore has to come from comparing the pair, not from reading the file.
    put(c.key, c.key == "server" ? certs.server_key : certs.client_key, f.files.key_file);
    MqttPublisher publisher(f.settings());
    EXPECT_NE(error_of([&] { publisher.connect(); }).find(c.error), std::string::npos) << c.what;
    EXPECT_FALSE(publisher.connected()) << c.what;
  }
  // Checked once after the loop: the same broker serves all rows, so a login from one of them
  // would still stand in its log.
  EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

TEST(MqttPublisher, ANameThatLeadsToARefusedAddressAtConnectIsDroppedBeforeTheLogin) {
  MqttTestBroker broker({"gateway", "s3cret"});
  PublisherFixture f;
  f.point_at(broker, Json{{"username", "gateway"}});
  test::write_file(f.files.password, "s3cret");
  // The name now leads to loopback.
  test::BrokerNameHook::see_loopback_as_outside(false);
  MqttPublisher publisher(f.settings());
  // The caller gets exactly the fixed text. The address the name led to is looked for in the log
  // instead.
  EXPECT_EQ(error_of([&] { publisher.connect(); }), kBrokerHostBlocked);
  EXPECT_FALSE(publisher.connected());
  EXPECT_TRUE(f.env.log.has_prefix(LoggerClass::Level::Error, kBrokerHostBlocked));
  EXPECT_NE(f.env.log.all().find("led to 127.0.0.1; not connected"), std::string::npos) << f.env.log.all();
  EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
  // acknowledgements() counts accepted logins: the wrong-password test, where the broker does
  // answer, expects 0 as well.
  EXPECT_EQ(publisher.acknowledgements(), 0);
}

TEST(MqttPublisher, ReconnectionsThatReachARefusedAddressAreDroppedUntilTheNameIsRightAgain) {
  MqttTestBroker broker;
  PublisherFixture f;
  f.point_at(broker);
  MqttPublisher publisher(f.settings());
  publisher.connect();
  // The address is judged when a connection is made, so the broker is stopped next to force a new
  // attempt that meets the changed verdict.
  test::BrokerNameHook::see_loopback_as_outside(false);
  broker.stop();
  ASSERT_TRUE(test::eventually([&] { return !publisher.connected(); }));
  broker.start();
  // Two refusals or more show that a blocked address does not end the retries, unlike a refused
  // password.
  ASSERT_TRUE(test::eventually([&] { return f.env.log.count_containing("led to 127.0.0.1") >= 2; }));
  EXPECT_FALSE(publisher.connected());
  // Still the one login from before the stop. The attempts that led to the refused address added
  // none.
  EXPECT_EQ(publisher.acknowledgements(), 1);
  test::BrokerNameHook::see_loopback_as_outside(true);
  // No call to connect() or restart() is needed: the running client picks up the new verdict at
  // its next attempt.
  EXPECT_TRUE(test::eventually([&] { return publisher.connected(); }));
  EXPECT_EQ(publisher.acknowledgements(), 2);
}

// A TCP listener on one address that keeps every connection it gets and
// counts the bytes that reached it.
class CountingListener {
 public:
  // Non-blocking, so that accept and recv return at once when nothing is waiting. Otherwise
  // connections() would hang on a listener that nobody has reached, which is the very case some
  // tests expect.
  explicit CountingListener(const std::string& address) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    // The port is left at 0, so the kernel picks a free one. ADD_FAILURE marks the test as failed
    // without returning, because a fatal assertion cannot be used in a constructor.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
    }
    // Reads back the port the kernel chose, which tests then put into the client's settings.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() {
    // The accepted sockets stay open until here, so a client meets a peer that is silent but does
    // not hang up.
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections so far, and the bytes they have sent until now.
  std::size_t connections() {
    // Empties the queue of finished TCP handshakes until accept4 returns -1. A client that
    // connected between two calls has waited in that queue and is still counted.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) clients_.push_back(c);
    return clients_.size();
  }
  std::string received() {
    // Accepts first, so that the bytes of clients that arrived since the last call are read too.
    connections();
    char buffer[4096];
    for (int c : clients_) {
      // Ends on 0, when the peer has closed, and on -1, when nothing more is there for now.
      // Neither is treated as an error.
      for (ssize_t n; (n = ::recv(c, buffer, sizeof buffer, 0)) > 0;) bytes_.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> clients_;
  // recv takes the bytes off the socket, so they are gathered here across calls. received() can
  // then be polled and still return everything read so far.
  std::string bytes_;
};

// Replaces the broker name resolver for the lifetime of the object. The destructor sets an empty
// function and not the previous resolver, so two of these must not overlap.
class ResolveTo {
 public:
  ResolveTo(std::string name, std::string address) {
    // Name and address are captured by value, because the resolver is used long after the
    // constructor's parameters are gone.
    set_broker_resolver([name, address](const std::string& host) -> std::vector<std::string> {
      if (host == name) return {address};
      // Another name fails as unresolved, so a lookup the test did not plan for cannot reach real
      // name service.
      throw BrokerNameUnresolved("unknown test name");
    });
  }
  ~ResolveTo() { set_broker_resolver({}); }
};

// `ip addr add|del <address>/32 dev lo`; false when that cannot be done.
bool loopback_address(const char* verb, const std::string& address) {
  // Changing an interface address needs root; without it the caller is told false and no command
  // is run.
  if (::geteuid() != 0) return false;
  // The first path that is executable decides the result. Later ones are not tried if its command
  // fails.
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (::access(ip, X_OK) != 0) continue;
    // The command is given as a list of arguments with a limit of ten seconds. The /32 adds or
    // removes that single address without a wider network.
    const CommandResult r = run_command({ip, "addr", verb, address + "/32", "dev", "lo"}, std::chrono::seconds(10));
    return r.started && r.exit_status == 0;
  }
  return false;
}

// The parameter says whether the client uses TLS.
class MqttRefusedPeer : public ::testing::TestWithParam<bool> {};

// The name leads to a refused address: the unit's loopback, or an address an
// interface got after the client was made. Nothing reaches it, not even the
// first bytes of a TLS handshake.
TEST_P(MqttRefusedPeer, ReceivesNoByteOverPlainAndTls) {
  const bool tls = GetParam();
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made.path());
  for (const std::string address : {"127.0.0.1", "198.18.77.2"}) {
    SCOPED_TRACE(address);
    const bool added = address != "127.0.0.1";
    PublisherFixture f;
    f.set("host", "refused.test");
    f.set("ssl", tls);
    f.use_tls_files(certs, true, false);
    test::BrokerNameHook::see_loopback_as_outside(false);
    // Made before the address is added below. Moving it further down would lose the case of an
    // address the client could not have known when it was made.
    MqttPublisher publisher(f.settings());
    if (added && !loopback_address("add", address)) {
      std::cout << "skipped: adding an interface address needs root and the ip tool\n";
      continue;
    }
    {
      // The inner block ends the listener and the resolver before the address is taken off the
      // interface.
      CountingListener listener(address);
      ResolveTo name("refused.test", address);
      // Set after the publisher was made and still in time, because the settings are read on
      // connecting.
      f.set("port", listener.port());
      // The checks in this block are not fatal, so that a failure still lets control reach the
      // removal of the address.
      EXPECT_EQ(error_of([&] { publisher.connect(); }), kBrokerHostBlocked);
      EXPECT_NE(f.env.log.all().find("led to " + address + "; not connected"), std::string::npos) << f.env.log.all();
      // Stronger than receiving no bytes: a connection that was opened and closed again would
      // still be waiting to be accepted and be counted here.
      EXPECT_EQ(listener.connections(), 0u);
      EXPECT_EQ(listener.received(), "");
    }
    if (added) {
      EXPECT_TRUE(loopback_address("del", address));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, MqttRefusedPeer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

TEST(MqttPublisher, TlsGoesToTheCheckedAddressAndChecksAndAnnouncesTheName) {
  // What the client's hello carries: the configured name, not the address.
  {
    CountingListener listener("127.0.0.1");
    PublisherFixture f;
    f.set("host", "localhost");
    f.set("ssl", true);
    f.set("port", listener.port());
    auto settings = f.settings();
    // The listener never answers the hello, so this connect is bound to fail. The short limit
    // keeps the wait brief, and the resulting error is deliberately not looked at.
    settings.ack_timeout = 200ms;
    MqttPublisher publisher(settings);
    error_of([&] { publisher.connect(); });
    ASSERT_TRUE(test::eventually([&] { return !listener.received().empty(); }));
    // The server name travels in clear text in the client's hello, so it can be found by searching
    // the raw bytes.
    EXPECT_NE(listener.received().find("localhost"), std::string::npos);
    EXPECT_EQ(listener.received().find("127.0.0.1"), std::string::npos);
  }
  // A certificate that names only "localhost": reached at 127.0.0.1, it is
  // checked against the name; under another name that leads there it fails.
  test::TempDir made;
  const test::TestCertificates certs = test::make_test_certificates(made.path(), "localhost", false);
  MqttTestBroker broker({"", "", true, false});
  // The broker's own files are overwritten in place, certificate, key and CA together so that they
  // still fit each other. The restart below makes the broker load them.
  std::filesystem::copy_file(certs.server_cert, broker.certificates()->server_cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs.server_key, broker.certificates()->server_key,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(certs.ca_cert, broker.certificates()->ca_cert, std::filesystem::copy_options::overwrite_existing);
  broker.stop();
  broker.start();
  PublisherFixture f;
  f.point_at(broker);
  f.use_tls_files(certs, true, false);
  {
    MqttPublisher publisher(f.settings());
    ASSERT_EQ(error_of([&] { publisher.connect(); }), "") << broker.log();
  }
  {
    // The same broker, port and certificate as in the successful connect above. The name is the
    // one thing that differs, so the failure has to come from the name check.
    ResolveTo name("other.test", "127.0.0.1");
    f.set("host", "other.test");
    auto settings = f.settings();
    settings.ack_timeout = 2s;
    MqttPublisher publisher(settings);
    EXPECT_NE(error_of([&] { publisher.connect(); }), "");
    EXPECT_FALSE(publisher.connected());
    // The reason for the failed handshake is expected in the log; of the thrown error the test
    // asks no more than that there is one.
    EXPECT_NE(f.env.log.all().find("certificate verify failed"), std::string::npos) << f.env.log.all();
  }
}

TEST(MqttPublisher, WrongPasswordLeavesAClearLogLineAndNoSecret) {
  MqttTestBroker broker({"gateway", "s3cret"});
  PublisherFixture f;
  f.point_at(broker, Json{{"username", "gateway"}});
  test::write_file(f.files.password, "not-the-password");
  MqttPublisher publisher(f.settings());
  // Counted before connect(), so the baseline holds no network thread, and the count must later
  // fall back to it.
  const std::size_t threads = test::thread_count();
  EXPECT_THROW(publisher.connect(), std::runtime_error);
  EXPECT_TRUE(f.env.log.has_prefix(LoggerClass::Level::Error, "Connection failed with result code "));
  EXPECT_EQ(f.env.log.all().find("not-the-password"), std::string::npos);
  EXPECT_EQ(publisher.acknowledgements(), 0);
  // A refused login is not retried: the client's network thread has ended.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads; }));
}

TEST(MqttPublisher, RefusesSettingsItCannotUse) {
  PublisherFixture f;
  // Host and port are Json, because a port may be sent as a number or as text. The port rows use
  // "localhost", which passes the host check, so that the port is what gets refused.
  struct Case {
    Json host;
    Json port;
    std::string error;
  } cases[] = {
      {"", 1883, "MQTT broker host is empty"},
      {"   ", 1883, "MQTT broker host is empty"},
      {"127.0.0.1", 1883, "internal/reserved addresses are not allowed"},
      {"::1", 1883, "internal/reserved addresses are not allowed"},
      {"localhost", "abc", "must be an integer between 1 and 65535"},
      {"localhost", 0, "must be an integer between 1 and 65535"},
  };
  for (const auto& c : cases) {
    f.set("host", c.host);
    f.set("port", c.port);
    MqttPublisher publisher(f.settings());
    EXPECT_NE(error_of([&] { publisher.connect(); }).find(c.error), std::string::npos) << c.host << " " << c.port;
    EXPECT_FALSE(publisher.connected());
  }
}

TEST(MqttPublisher, PublishingWithoutAnyClientFailsAndCloseDoesNothing) {
  PublisherFixture f;
  // connect() is not called, so the publisher holds no client at all and publish() throws. A
  // client that failed or was closed exists, and publish() to it drops the message without an
  // error.
  MqttPublisher publisher(f.settings());
  publisher.close();
  EXPECT_NE(error_of([&] { publisher.publish("x", "t"); }).find("no MQTT client"), std::string::npos);
}

TEST(MqttPublisher, SilentBrokerTimesOutWithinItsBound) {
  // Accepts the TCP connection and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP handshakes for a listening socket by itself. Without a call to accept
  // the client is connected, yet its login stays unanswered.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  PublisherFixture f;
  f.set("host", "localhost");
  f.set("port", ntohs(addr.sin_port));
  auto settings = f.settings();
  // Short enough for a quick test. The limit runs out because no answer comes, so the error is the
  // timeout and not a refused connection.
  settings.ack_timeout = 300ms;
  MqttPublisher publisher(settings);
  EXPECT_EQ(error_of([&] { publisher.connect(); }), "MQTT connection timeout — broker did not respond");
  ::close(fd);
}

TEST(MqttPublisher, ReconnectsAfterTheBrokerComesBackWithoutGrowingThreads) {
  MqttTestBroker broker;
  PublisherFixture f;
  f.point_at(broker);
  MqttPublisher publisher(f.settings());
  publisher.connect();
  // Counted while connected, so the client's own thread is part of the baseline. One extra thread
  // per reconnection would show after three rounds.
  const std::size_t threads = test::thread_count();
  for (int round = 0; round < 3; ++round) {
    broker.stop();
    ASSERT_TRUE(test::eventually([&] { return !publisher.connected(); }));
    publisher.publish("while down", "down/topic");  // dropped, not queued without bound
    broker.start();
    // A new subscriber per round, made once the broker is up again. It starts with no messages, so
    // a count of 1 below cannot be met by an earlier round.
    MqttTestSubscriber watch(broker.watch_port());
    ASSERT_TRUE(test::eventually([&] { return publisher.connected(); })) << "round " << round;
    publisher.publish("back " + std::to_string(round), "up/topic");
    ASSERT_TRUE(watch.wait_count(1, "up/topic"));
    EXPECT_EQ(watch.on("up/topic")[0].payload, "back " + std::to_string(round));
    // Checked after the later message has arrived. A message held back while the broker was down
    // would have been sent before it.
    EXPECT_TRUE(watch.on("down/topic").empty());
  }
  // One login from connect() and one for each of the three rounds: 1 + 3 = 4.
  EXPECT_EQ(publisher.acknowledgements(), 4);
  EXPECT_TRUE(f.env.log.has_prefix(LoggerClass::Level::Warning, "MQTT broker link down"));
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads; }));
}

TEST(MqttPublisher, ABrokerStartedLaterIsReachedAfterAFailedFirstConnect) {
  MqttTestBroker broker;
  // Started and stopped first, so that the broker has a port the settings can name while nothing
  // listens on it.
  broker.stop();
  PublisherFixture f;
  f.point_at(broker);
  MqttPublisher publisher(f.settings());
  // connect() reports the failure, but the client keeps trying in the background. The connection
  // below comes up without a second call.
  EXPECT_NE(error_of([&] { publisher.connect(); }), "");
  broker.start();
  EXPECT_TRUE(test::eventually([&] { return publisher.connected(); }));
}

// The library reports no failure of a TLS connect that the peer refused:
// the session reads it from the socket, names it, and tries again.
TEST(MqttPublisher, OverTlsABrokerThatIsDownIsTriedAgainUntilItIsUp) {
  MqttTestBroker broker({"", "", true, false});
  broker.stop();
  PublisherFixture f;
  f.point_at(broker);
  f.use_tls_files(*broker.certificates(), true, false);
  auto settings = f.settings();
  settings.ack_timeout = 500ms;
  // Shorter than the 500 ms that connect() waits. Were the refused connection to go unnoticed, the
  // session would report "no answer from the broker" first, and the test checks that this line
  // does not appear.
  settings.session.answer_limit = 300ms;
  MqttPublisher publisher(settings);
  EXPECT_EQ(error_of([&] { publisher.connect(); }),
            "MQTT connection to localhost:" + std::to_string(broker.port()) + " failed: Connection refused");
  const char* down = "MQTT broker link down (Connection refused)";
  // Three failed attempts pass before the descriptors are counted, so that the count is taken in a
  // steady state.
  ASSERT_TRUE(test::eventually([&] { return f.env.log.count_containing(down) >= 3; })) << f.env.log.all();
  const std::size_t descriptors = test::open_descriptor_count();
  // At least three more failures after the count. A socket left open by each attempt would raise
  // the number above the baseline.
  ASSERT_TRUE(test::eventually([&] { return f.env.log.count_containing(down) >= 6; }));
  EXPECT_LE(test::open_descriptor_count(), descriptors);
  EXPECT_EQ(f.env.log.count_containing("no answer from the broker"), 0u) << f.env.log.all();
  broker.start();
  EXPECT_TRUE(test::eventually([&] { return publisher.connected(); })) << f.env.log.all();
}

TEST(MqttPublisher, RestartFollowsChangedSettingsAndCloseDisconnects) {
  MqttTestBroker first;
  MqttTestBroker second({"gateway", "pw2"});
  MqttTestSubscriber watchSecond(second.watch_port());
  PublisherFixture f;
  f.point_at(first);
  MqttPublisher publisher(f.settings());
  publisher.connect();
  const std::size_t threads = test::thread_count();
  // The publisher was built on the first broker's settings. Changing the fixture is enough,
  // because restart() reads settings and password file anew.
  f.point_at(second, Json{{"username", "gateway"}});
  test::write_file(f.files.password, "pw2");
  publisher.restart();
  ASSERT_TRUE(publisher.connected());
  publisher.publish("on second", "moved");
  ASSERT_TRUE(watchSecond.wait_count(1, "moved"));
  // Compared directly and not polled: restart() must have ended the old client's thread by the
  // time it returns.
  EXPECT_LE(test::thread_count(), threads);
  publisher.close();
  EXPECT_FALSE(publisher.connected());
  publisher.publish("after close", "moved");  // goes to the closed client: dropped
  // A closed publisher is not finished for good: restart() makes a new client from the current
  // settings.
  publisher.restart();
  EXPECT_TRUE(publisher.connected());
}

}  // namespace
}  // namespace quillon
