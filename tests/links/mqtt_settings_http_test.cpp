// The MQTT settings actions over the HTTP API (a real server on 127.0.0.1)
// steer the broker connection through the MQTT events: the gateway moves
// between real brokers, stops, and refuses the unit's own addresses.
#include <gtest/gtest.h>

#include "e2e/E2eClients.h"
#include "links/MqttLinkTestSupport.h"
#include "requestActions/Base64.h"
#include "support/MqttTestSubscriber.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::MqttGateway;
using test::MqttTestBroker;
using test::MqttTestSubscriber;

Json post(MqttGateway& gw, const std::string& command, const Json& params) {
  return e2e::api(gw.api->port(), command, params);
}

TEST(MqttSettingsOverHttp, ChangeTheConnectionAndAreListedBack) {
  MqttTestBroker plain;
  MqttTestBroker guarded({"gateway", "pw"});
  MqttTestSubscriber watchPlain(plain.watch_port());
  MqttTestSubscriber watchGuarded(guarded.watch_port());
  MqttGateway gw(Json(), true);
  // The topic is added before a broker is configured. Its schedule is then already there, and
  // messages reach whichever broker the later calls choose.
  ASSERT_EQ(post(gw, "addMqttTopic", Json{{"Topic", "live"},
                                          {"Requests", {Json{{"Request", "ping"}, {"Interval", 100}, {"startSync", 0}}}}})["Status"],
            "ok");

  Json reply = post(gw, "setMqttConfig", Json{{"host", "localhost"}, {"port", plain.port()}, {"enabled", true}});
  ASSERT_EQ(reply["Status"], "ok") << reply;
  EXPECT_TRUE(gw.mqtt->publisher.connected());
  // Two messages, so that the schedule is seen to repeat and not just to fire once.
  ASSERT_TRUE(watchPlain.wait_count(2, "live"));

  // Another broker with a login: the password goes to its file, never into
  // the settings or a reply.
  reply = post(gw, "setMqttConfig", Json{{"port", std::to_string(guarded.port())}, {"username", "gateway"},
                                         {"password", "pw"}, {"enabled", true}});
  ASSERT_EQ(reply["Status"], "ok") << reply;
  // The topic was not added again, so its schedule has moved along with the connection.
  ASSERT_TRUE(watchGuarded.wait_count(2, "live"));
  Json settings = post(gw, "getMqttConfig", Json::object())["Response"];
  EXPECT_EQ(settings["port"], std::to_string(guarded.port()));  // stored as sent
  EXPECT_EQ(settings["username"], "gateway");
  // The second call sent no host. A setting that is left out keeps its stored value.
  EXPECT_EQ(settings["host"], "localhost");
  EXPECT_FALSE(settings.contains("password"));
  // Searched with its quotes, as a JSON string value, because the two bare letters could turn up
  // inside other text.
  EXPECT_EQ(reply.dump().find("\"pw\""), std::string::npos);
  EXPECT_EQ(gw.env.log.all().find("\"pw\""), std::string::npos);

  // Without "enabled" the connection stops, while the stored flag stays.
  reply = post(gw, "setMqttConfig", Json{{"ssl", false}});
  ASSERT_EQ(reply["Status"], "ok");
  EXPECT_FALSE(gw.mqtt->publisher.connected());
  // The flag read back does not tell whether the link is up: here it is true while the publisher
  // is disconnected.
  EXPECT_EQ(post(gw, "getMqttConfig", Json::object())["Response"]["enabled"], true);
}

TEST(MqttSettingsOverHttp, TlsFilesUploadedAsBase64ReachTheBroker) {
  // The broker wants TLS and a client certificate, so a connection proves that the CA, the
  // certificate and the key were all decoded and stored usably.
  MqttTestBroker broker({"", "", true, true});
  MqttTestSubscriber watch(broker.watch_port());
  MqttGateway gw(Json(), true);
  const auto& c = *broker.certificates();
  Json reply = post(gw, "setMqttConfig",
                    Json{{"host", "localhost"}, {"port", broker.port()}, {"ssl", true}, {"enabled", true},
                         {"caCert", base64_encode(test::read_file(c.ca_cert))},
                         {"certFile", base64_encode(test::read_file(c.client_cert))},
                         {"keyFile", base64_encode(test::read_file(c.client_key))}});
  ASSERT_EQ(reply["Status"], "ok") << reply;
  ASSERT_TRUE(gw.mqtt->publisher.connected()) << broker.log() << gw.env.log.all();
  EXPECT_EQ(gw.env.log.all().find("PRIVATE KEY"), std::string::npos);
  // No Interval is given here, so the test waits for a single message and does not count on a
  // second one.
  ASSERT_EQ(post(gw, "addMqttTopic", Json{{"Topic", "secure"}, {"Requests", {Json{{"Request", "ping"}, {"startSync", 0}}}}})["Status"], "ok");
  EXPECT_TRUE(watch.wait_count(1, "secure"));
}

TEST(MqttSettingsOverHttp, TheUnitsOwnAddressesAreRefused) {
  MqttGateway gw(Json(), true);
  for (const char* host : {"127.0.0.1", "127.20.30.40", "::1", "::ffff:127.0.0.1", "0.0.0.0", "::", "169.254.10.20",
                           "192.168.5.1"}) {
    Json reply = post(gw, "setMqttConfig", Json{{"host", host}, {"enabled", true}});
    EXPECT_EQ(reply["StatusMessage"], "Invalid MQTT broker host: internal/reserved addresses are not allowed") << host;
  }
  // Refusal comes before saving: after all these calls no settings file has been written.
  EXPECT_FALSE(std::filesystem::exists(gw.dir / "config.json"));
}

}  // namespace
}  // namespace quillon
