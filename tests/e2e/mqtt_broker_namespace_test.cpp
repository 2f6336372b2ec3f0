// The built gateway publishing to a real mosquitto on an address of its
// own, in a network namespace the test makes: plain, with a login, TLS from
// a test CA, a client certificate required, and TLS trusted through the
// system's authorities alone (the test CA bind-mounted over the bundle in
// the gateway's private mount namespace). The gateway is set up over the API
// as the README shows; a subscriber checks topics, payloads and their rate.
// A broker that goes away comes back within the reconnection wait, the
// MQTT section set through "setConfig" is followed at once, and a settings
// change killed at any step leaves one whole set that the next start uses.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <thread>

#include "core/FileSetChange.h"
#include "core/JsonText.h"
#include "e2e/E2eWorld.h"
#include "support/MqttTestBroker.h"
#include "support/MqttTestSubscriber.h"
#include "support/NetNamespace.h"
#include "support/PrivateMount.h"
#include "support/TestCertificates.h"

namespace quillon::e2e {
namespace {

using namespace std::chrono_literals;

std::string base64_of_file(const fs::path& file) {
  const std::string bytes = whole_file(file);
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One simulated instrument, a namespace and a broker in it, and the gateway.
class BrokerWorld {
 public:
  explicit BrokerWorld(test::MqttBrokerOptions options)
      : broker_(with_namespace(std::move(options), ns_)), watch(broker_.watch_port(), "#", broker_.address()) {}

  test::MqttTestBroker& broker() { return broker_; }
  bool start() {
    if (!world.start()) return false;
    world.dial("630", "630101");
    return true;
  }
  // The README's requests: host and port, then the topic.
  Json configure(Json extra = Json::object()) {
    Json params{{"host", broker_.address()}, {"port", broker_.port()}, {"enabled", true}};
    for (auto& [k, v] : extra.items()) params[k] = v;
    return world.api("setMqttConfig", params);
  }
  Json add_topic(const std::string& topic, int interval_ms) {
    return world.api("addMqttTopic",
                     Json{{"Topic", topic}, {"Requests", {Json{{"Request", "getResults"}, {"Interval", interval_ms}}}}});
  }
  // Waits for `n` publications on `topic` that carry the instrument's results.
  std::vector<test::MqttReceived> results_on(const std::string& topic, std::size_t n) {
    std::vector<test::MqttReceived> with_results;
    watch.wait([&](const std::vector<test::MqttReceived>& all) {
      with_results.clear();
      for (const auto& m : all) {
        if (m.topic == topic && m.payload.find("630101") != std::string::npos) with_results.push_back(m);
      }
      return with_results.size() >= n;
    }, 90s);
    return with_results;
  }

 private:
  static test::MqttBrokerOptions with_namespace(test::MqttBrokerOptions options, const test::NetNamespace& ns) {
    options.where = &ns;
    return options;
  }
  test::NetNamespace ns_;
  test::MqttTestBroker broker_;

 public:
  test::MqttTestSubscriber watch;
  World world;
};

void check_publications(const std::vector<test::MqttReceived>& got, std::chrono::milliseconds interval) {
  ASSERT_GE(got.size(), 4u);
  for (const auto& m : got) {
    const Json payload = Json::parse(m.payload);
    EXPECT_EQ(payload.value("Request", ""), "getResults") << m.payload;
    EXPECT_TRUE(payload.contains("timestamp")) << m.payload;
    EXPECT_FALSE(payload.contains("Echo")) << m.payload;
  }
  // One publication per interval: the mean gap of the last three.
  const auto span = got.back().at - got[got.size() - 4].at;
  const auto mean = std::chrono::duration_cast<std::chrono::milliseconds>(span) / 3;
  EXPECT_GE(mean, interval / 2) << mean.count() << " ms";
  EXPECT_LE(mean, interval * 2) << mean.count() << " ms";
}

struct BrokerCase {
  const char* name;
  test::MqttBrokerOptions broker;
  bool login = false;
  bool upload_ca = false;
  bool client_cert = false;
  bool system_bundle = false;  // the test CA only in the gateway's system bundle
};

void PrintTo(const BrokerCase& c, std::ostream* os) { *os << c.name; }

class MqttBrokerInNamespace : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(MqttBrokerInNamespace, PublishesEveryTopicReplyAtItsInterval) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const BrokerCase& c = GetParam();
  BrokerWorld w(c.broker);
  const auto* certs = w.broker().certificates();
  if (c.system_bundle) w.world.gw.bind_mount(certs->ca_cert, test::system_ca_bundle());
  ASSERT_TRUE(w.start()) << w.world.gw.output();

  Json extra = Json::object();
  if (c.login) extra.update(Json{{"username", c.broker.username}, {"password", c.broker.password}});
  if (c.broker.tls) extra["ssl"] = true;
  if (c.upload_ca) extra["caCert"] = base64_of_file(certs->ca_cert);
  if (c.client_cert) {
    extra["certFile"] = base64_of_file(certs->client_cert);
    extra["keyFile"] = base64_of_file(certs->client_key);
  }
  const Json reply = w.configure(extra);
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply << w.world.gw.log("debug.log") << w.broker().log();
  ASSERT_EQ(w.add_topic("site1/noise", 1000).value("Status", ""), "ok");
  check_publications(w.results_on("site1/noise", 5), 1000ms);
  EXPECT_TRUE(w.world.gw.log_shows("debug.log", "Connected successfully"));
  const std::string shown = w.world.gw.log("debug.log") + whole_file(w.world.gw.folder() / "config.json");
  if (c.login) {
    EXPECT_EQ(shown.find(c.broker.password), std::string::npos);
  }
  EXPECT_EQ(w.world.gw.interrupt(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, MqttBrokerInNamespace,
    ::testing::Values(BrokerCase{"Plain", {}},
                      BrokerCase{"Password", {"gw1", "s3cret-pw", false, false}, true},
                      BrokerCase{"TlsWithTheUploadedTestCa", {"", "", true, false}, false, true},
                      BrokerCase{"ClientCertificateRequired", {"", "", true, true}, false, true, true},
                      BrokerCase{"TlsWithTheSystemAuthoritiesAlone", {"", "", true, false}, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MqttBrokerInNamespaceTls, WithoutTheTestCaAnywhereTheHandshakeFailsAndNothingIsPublished) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({"", "", true, false});
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  ASSERT_EQ(w.configure(Json{{"ssl", true}}).value("Status", ""), "ok");
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  ASSERT_TRUE(w.world.gw.log_shows("debug.log", "starting mqtt periodic sender on site1/noise"));
  // The gateway's handshake failed at the broker: it never logged in (its
  // keep-alive is 60 s, the test's subscriber's 30 s).
  EXPECT_TRUE(w.world.gw.log_shows("debug.log", "MQTT broker link down")) << w.world.gw.log("debug.log");
  EXPECT_EQ(w.broker().log().find("k60)"), std::string::npos) << w.broker().log();
  EXPECT_TRUE(w.watch.on("site1/noise").empty());
}

TEST(MqttBrokerInNamespaceFiles, ARefusedChangeLeavesTheWorkingFilesAndAnEmptyCaGoesBackToTheSystemAuthorities) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({"", "", true, false});
  const auto* certs = w.broker().certificates();
  // The system's authorities know the test CA; another CA knows nothing.
  w.world.gw.bind_mount(certs->ca_cert, test::system_ca_bundle());
  test::TempDir other;
  const test::TestCertificates stranger = test::make_test_certificates(other.path());
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  const fs::path caFile = w.world.gw.folder() / "mqttca_cert";

  Json reply = w.configure(Json{{"ssl", true}, {"caCert", base64_of_file(certs->ca_cert)}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  ASSERT_GE(w.results_on("site1/noise", 2).size(), 2u);
  const std::string config = whole_file(w.world.gw.folder() / "config.json");

  // A CA that does not load: refused, and the working link keeps its files.
  reply = w.world.api("setMqttConfig", Json{{"caCert", "b29wcwo="}, {"enabled", true}, {"ssl", true}});
  EXPECT_NE(reply.value("StatusMessage", "").find("MQTT TLS set-up failed: the CA certificate cannot be read"),
            std::string::npos) << reply;
  EXPECT_EQ(whole_file(caFile), whole_file(certs->ca_cert));
  EXPECT_EQ(whole_file(w.world.gw.folder() / "config.json"), config);
  w.watch.clear();
  ASSERT_GE(w.results_on("site1/noise", 2).size(), 2u);
  // And over a restart (the topic publishes whether or not the instrument
  // has dialled in again).
  ASSERT_EQ(w.world.gw.interrupt(), 1);
  ASSERT_TRUE(w.world.gw.start()) << w.world.gw.output();
  w.watch.clear();
  ASSERT_TRUE(w.watch.wait_count(2, "site1/noise")) << w.world.gw.log("debug.log");

  // A CA that loads but does not sign the broker: the link fails...
  reply = w.world.api("setMqttConfig", Json{{"caCert", base64_of_file(stranger.ca_cert)}, {"enabled", true}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  EXPECT_EQ(whole_file(caFile), whole_file(stranger.ca_cert));
  ASSERT_TRUE(eventually([&] { return w.world.gw.log("debug.log").find("certificate verify failed") != std::string::npos; }))
      << w.world.gw.log("debug.log");
  // ...and an empty one removes it: the system's authorities are back.
  reply = w.world.api("setMqttConfig", Json{{"caCert", ""}, {"enabled", true}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  EXPECT_FALSE(fs::exists(caFile));
  w.watch.clear();
  EXPECT_TRUE(w.watch.wait_count(2, "site1/noise")) << w.world.gw.log("debug.log");
  EXPECT_EQ(w.world.gw.interrupt(), 1);
}

TEST(MqttBrokerInNamespaceFiles, NoChangeThatLeavesTheLinkOnCanStopAWorkingTlsLinkByItsFiles) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({"", "", true, true});  // TLS with a client certificate required
  const auto* certs = w.broker().certificates();
  test::TempDir other;
  const test::TestCertificates stranger = test::make_test_certificates(other.path());
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  const fs::path folder = w.world.gw.folder();
  Json reply = w.configure(Json{{"ssl", true}, {"caCert", base64_of_file(certs->ca_cert)},
                                {"certFile", base64_of_file(certs->client_cert)},
                                {"keyFile", base64_of_file(certs->client_key)}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  ASSERT_GE(w.results_on("site1/noise", 2).size(), 2u);
  std::map<std::string, std::string> before;
  for (const char* name : {"config.json", "mqttca_cert", "mqttcertfile", "mqttkeyfile"}) before[name] = whole_file(folder / name);

  const Json garbageKey = "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tCkFBQUEKLS0tLS1FTkQgUFJJVkFURSBLRVktLS0tLQo=";
  const std::pair<const char*, Json> requests[] = {
      {"setMqttConfig", Json{{"caCert", "b29wcwo="}}},
      {"setMqttConfig", Json{{"keyFile", base64_of_file(stranger.client_key)}}},
      {"setMqttConfig", Json{{"keyFile", garbageKey}, {"port", w.broker().port()}}},
      {"setMqttConfig", Json{{"certFile", base64_of_file(stranger.client_cert)}, {"enabled", true}}},
      {"setMqttConfig", Json{{"certFile", ""}}},
  };
  for (const auto& [command, params] : requests) {
    reply = w.world.api(command, params);
    EXPECT_EQ(reply.value("Status", ""), "error") << params;
    EXPECT_EQ(reply.value("StatusMessage", "").rfind("MQTT TLS set-up failed: ", 0), 0u) << reply;
    for (const auto& [name, content] : before) EXPECT_EQ(whole_file(folder / name), content) << name << " after " << params;
  }
  // The link never stopped: still publishing, no restart was asked for.
  w.watch.clear();
  EXPECT_GE(w.results_on("site1/noise", 2).size(), 2u);

  // Off, a bad key lands; switching the link on again, through either door, is refused.
  ASSERT_EQ(w.world.api("setMqttConfig", Json{{"enabled", false}, {"keyFile", base64_of_file(stranger.client_key)}})
                .value("Status", ""),
            "ok");
  for (const auto& [command, params] :
       {std::pair{"setMqttConfig", Json{{"enabled", true}}},
        std::pair{"setConfig", Json{{"app", Json{{"mqtt", Json{{"enabled", true}}}}}}}}) {
    reply = w.world.api(command, params);
    EXPECT_EQ(reply.value("StatusMessage", ""), "MQTT TLS set-up failed: the client key does not belong to the client certificate")
        << command << reply;
  }
  EXPECT_FALSE(json_truthy(w.world.api("getMqttConfig")["Response"]["enabled"]));
  // The right key with the switch: on again, publishing.
  reply = w.world.api("setMqttConfig", Json{{"enabled", true}, {"keyFile", base64_of_file(certs->client_key)}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  w.watch.clear();
  EXPECT_GE(w.results_on("site1/noise", 2).size(), 2u);
  EXPECT_EQ(w.world.gw.interrupt(), 1);
}

// The settings and credential files of the data folder.
std::map<std::string, std::string> settings_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const char* name : {"mqttca_cert", "mqttp"}) {
    out[name] = fs::exists(folder / name) ? whole_file(folder / name) : "<none>";
  }
  out["mqtt"] = to_reply_text(Json::parse(whole_file(folder / "config.json"))["app"]["mqtt"]);
  return out;
}

void write_files(const fs::path& folder, const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    if (name == "mqtt") continue;
    if (content == "<none>") {
      fs::remove(folder / name);
    } else {
      test::write_file(folder / name, content);
    }
  }
}

TEST(MqttBrokerInNamespaceFiles, AChangeKilledAtAnyStepLeavesOneWholeSetAndTheNextStartUsesIt) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({"", "", true, false});
  const auto* certs = w.broker().certificates();
  test::TempDir other;
  const test::TestCertificates stranger = test::make_test_certificates(other.path());
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  const fs::path folder = w.world.gw.folder();
  // The old set: a CA that loads but does not sign the broker, so the link
  // stays down; the new set: the broker's CA and a password.
  ASSERT_EQ(w.configure(Json{{"ssl", true}, {"caCert", base64_of_file(stranger.ca_cert)}}).value("Status", ""), "ok");
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  ASSERT_EQ(w.world.gw.interrupt(), 1);
  const auto oldSet = settings_files(folder);
  const std::string oldConfig = whole_file(folder / "config.json");
  Json next = Json::parse(oldConfig);
  next["app"]["mqtt"]["username"] = "gw-new";
  const std::string newConfig = to_file_text(next);
  const std::map<std::string, std::string> newSet{
      {"mqttca_cert", whole_file(certs->ca_cert)}, {"mqttp", "pw-new"}, {"mqtt", to_reply_text(next["app"]["mqtt"])}};

  // Steps: the old files kept, the journal written, three moves, the journal gone.
  for (int step = 1; step <= 6; ++step) {
    SCOPED_TRACE(testing::Message() << "killed at step " << step);
    write_files(folder, oldSet);
    test::write_file(folder / "config.json", oldConfig);
    const pid_t child = ::fork();
    if (child == 0) {
      FileSetChange::set_step_hook([step](int reached) {
        if (reached == step) ::raise(SIGKILL);
      });
      FileSetChange change;
      change.replace(folder / "mqttca_cert", newSet.at("mqttca_cert"), 0600);
      change.replace(folder / "mqttp", newSet.at("mqttp"), 0600);
      change.replace(folder / "config.json", newConfig, 0644);
      change.commit();
      change.finish();
      std::_Exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    w.watch.clear();
    auto seen = [&](const char* text) { return count_of(w.world.gw.log("debug.log"), text); };
    const std::size_t verifyFailures = seen("certificate verify failed");
    const std::size_t finished = seen("Finished a settings change that was cut short");
    ASSERT_TRUE(w.world.gw.start()) << w.world.gw.output();
    const auto found = settings_files(folder);
    if (step == 1) {
      // Cut before the journal: nothing was touched, the link stays down.
      EXPECT_EQ(found, oldSet);
      EXPECT_TRUE(eventually([&] { return seen("certificate verify failed") > verifyFailures; }));
    } else {
      EXPECT_EQ(found, newSet);
      if (step < 6) {
        EXPECT_TRUE(eventually([&] { return seen("Finished a settings change that was cut short") > finished; }));
      }
      EXPECT_TRUE(w.watch.wait_count(2, "site1/noise")) << w.world.gw.log("debug.log");
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fs::exists(file_set_journal(folder)));
    ASSERT_EQ(w.world.gw.interrupt(), 1);
  }
}

// The wait announced by the last "reconnecting in N ms" line.
std::chrono::milliseconds last_announced_wait(const std::string& log) {
  static const std::regex line("reconnecting in ([0-9]+) ms");
  std::chrono::milliseconds last{0};
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    last = std::chrono::milliseconds(std::stoll((*it)[1]));
  }
  return last;
}

TEST(MqttBrokerInNamespaceLoss, ABrokerThatGoesAwayIsReachedAgainWithinTheWaitAndNothingGrows) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({});
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  ASSERT_EQ(w.configure().value("Status", ""), "ok");
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  ASSERT_GE(w.results_on("site1/noise", 3).size(), 3u);
  const std::size_t descriptors = w.world.gw.open_descriptors();
  const std::size_t threads = w.world.gw.threads();

  w.broker().stop();
  // Down until the gateway has failed four times in a row (waits of about
  // 1, 2, 4 s): the next wait is the one the comeback must keep to.
  ASSERT_TRUE(eventually([&] { return count_of(w.world.gw.log("debug.log"), "MQTT broker link down") >= 4; }, 60s))
      << w.world.gw.log("debug.log");
  const auto wait = last_announced_wait(w.world.gw.log("debug.log"));
  w.watch.clear();
  const auto back = std::chrono::steady_clock::now();
  w.broker().start();
  ASSERT_TRUE(eventually([&] { return count_of(w.world.gw.log("debug.log"), "Connected successfully") >= 2; }, 90s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  EXPECT_LE(took, wait + 3s) << "announced " << wait.count() << " ms";
  ASSERT_GE(w.results_on("site1/noise", 2).size(), 2u);
  EXPECT_TRUE(eventually([&] { return w.world.gw.open_descriptors() <= descriptors; }, 20s))
      << w.world.gw.open_descriptors() << " > " << descriptors;
  EXPECT_TRUE(eventually([&] { return w.world.gw.threads() <= threads; }, 20s))
      << w.world.gw.threads() << " > " << threads;
  EXPECT_EQ(w.world.gw.interrupt(), 1);
}

TEST(MqttBrokerInNamespaceSetConfig, TheMqttSectionSetThroughSetConfigIsFollowedAtOnce) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  BrokerWorld w({"gw1", "s3cret-pw", false, false});
  ASSERT_TRUE(w.start()) << w.world.gw.output();
  // The password has its own file; the section itself goes through setConfig.
  ASSERT_EQ(w.world.api("setMqttConfig", Json{{"password", "s3cret-pw"}}).value("Status", ""), "ok");
  ASSERT_EQ(w.add_topic("site1/noise", 500).value("Status", ""), "ok");
  const Json on{{"app", Json{{"mqtt", Json{{"host", w.broker().address()}, {"port", w.broker().port()},
                                           {"username", "gw1"}, {"enabled", true}}}}}};
  Json reply = w.world.api("setConfig", on);
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  ASSERT_GE(w.results_on("site1/noise", 2).size(), 2u) << w.world.gw.log("debug.log");
  EXPECT_EQ(w.world.api("getMqttConfig")["Response"]["host"], w.broker().address());

  reply = w.world.api("setConfig", Json{{"app", Json{{"mqtt", Json{{"enabled", false}}}}}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  EXPECT_TRUE(eventually([&] { return w.broker().log().find(" disconnected.") != std::string::npos; }))
      << w.broker().log();

  reply = w.world.api("setConfig", Json{{"app", Json{{"mqtt", Json{{"enabled", true}}}}}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  w.watch.clear();
  EXPECT_GE(w.results_on("site1/noise", 2).size(), 2u);
  EXPECT_EQ(w.world.gw.interrupt(), 1);
}

struct AddressCase {
  const char* name;
  bool v6;            // the dead address: the namespace's IPv6 one (no listener there), else a silent IPv4 one
  const char* cause;  // as the log names it
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class MqttBrokerInNamespaceAddresses : public ::testing::TestWithParam<AddressCase> {};

// The broker's name leads first to a dead address (the gateway's own
// /etc/hosts, in its private mount namespace; both IPv4 addresses off the
// link, so the resolver keeps their order), then to the broker.
TEST_P(MqttBrokerInNamespaceAddresses, ABrokerBehindADeadAddressOfItsNameIsReachedWithinOneAttemptTime) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const AddressCase& c = GetParam();
  test::NetNamespace ns;
  const std::string home = ns.routed_address(1, true);
  test::MqttTestBroker broker({"", "", false, false, &ns, home});
  const std::string dead = c.v6 ? ns.inside_address_v6() : ns.routed_address(2, false);
  test::MqttTestSubscriber watch(broker.watch_port(), "#", broker.address());
  World world;
  test::TempDir dir;
  test::write_file(dir / "hosts", "127.0.0.1 localhost\n" + dead + " broker.test\n" + home + " broker.test\n");
  world.gw.bind_mount(dir / "hosts", "/etc/hosts");
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("630", "630101");
  const auto start = std::chrono::steady_clock::now();
  const Json reply = world.api("setMqttConfig", Json{{"host", "broker.test"}, {"port", broker.port()}, {"enabled", true}});
  ASSERT_EQ(reply.value("Status", ""), "ok") << reply;
  ASSERT_TRUE(world.gw.log_shows("debug.log", "Connected successfully")) << world.gw.log("debug.log");
  // One attempt time (5 s) for the dead address at most, and the link's own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(count_of(world.gw.log("debug.log"), "(" + dead + ") failed: " + c.cause + "; trying the next address"), 1u)
      << world.gw.log("debug.log");
  ASSERT_EQ(world.api("addMqttTopic", Json{{"Topic", "site1/noise"},
                                           {"Requests", {Json{{"Request", "getResults"}, {"Interval", 500}}}}})
                .value("Status", ""),
            "ok");
  EXPECT_TRUE(watch.wait_count(2, "site1/noise")) << world.gw.log("debug.log");
  EXPECT_EQ(world.gw.interrupt(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MqttBrokerInNamespaceAddresses,
    ::testing::Values(AddressCase{"SilentIpv4First", false,
                                  "no answer from the broker within 5000 ms (the TCP connection was never accepted)"},
                      AddressCase{"Ipv6WithoutAListenerFirst", true, "Connection refused"}),
    [](const auto& info) { return std::string(info.param.name); });

// True when the peer's end of `fd` has gone within `limit`; what it sent
// before is read past.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

TEST(MqttBrokerInNamespaceStop, AStopDuringAnAttemptAnswersAtOnceAndLeavesNoSocket) {
  if (const std::string why = test::net_namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::NetNamespace ns;
  // A broker that takes the connection and never answers.
  const int listener = ns.listen_tcp();
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size);
  const int port = ntohs(bound.sin_port);
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();

  Json on;
  std::thread switching_on([&] {
    on = world.api("setMqttConfig", Json{{"host", ns.inside_address()}, {"port", port}, {"enabled", true}});
  });
  int taken = -1;
  ASSERT_TRUE(eventually([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return taken >= 0;
  }));
  const auto start = std::chrono::steady_clock::now();
  const Json off = world.api("setMqttConfig", Json{{"enabled", false}});
  const auto took = std::chrono::steady_clock::now() - start;
  switching_on.join();
  EXPECT_EQ(off.value("Status", ""), "ok") << off;
  EXPECT_EQ(on.value("Status", ""), "ok") << on;
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(closed_by_peer(taken, 500ms)) << "the gateway still holds the attempt's connection";
  EXPECT_EQ(world.gw.log("warning.log").find("was not done within"), std::string::npos) << world.gw.log("warning.log");
  ::close(taken);
  ::close(listener);
  EXPECT_EQ(world.gw.interrupt(), 1);
}

}  // namespace
}  // namespace quillon::e2e
