// MQTT on the built gateway: it refuses to be pointed at itself (a broker
// on its own loopback is never contacted, from the settings file or from a
// request), while topics are added, listed, kept over a restart and deleted.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e/E2eClients.h"
#include "e2e/GatewayProcess.h"
#include "support/MqttTestBroker.h"
#include "support/TestSupport.h"

namespace quillon::e2e {
namespace {

constexpr const char* kBlocked = "Invalid MQTT broker host: internal/reserved addresses are not allowed";

TEST(MqttE2e, TheGatewayNeverPublishesToItself) {
  test::MqttTestBroker broker;
  GatewayProcess gw(Json{{"mqtt", Json{{"enabled", true}, {"host", "localhost"}, {"port", broker.port()},
                                       {"username", ""}, {"ssl", false}}}});
  ASSERT_TRUE(gw.start()) << gw.output();
  EXPECT_NE(gw.log("error.log").find(std::string("connecting mqtt ") + kBlocked), std::string::npos)
      << gw.log("error.log");
  for (const char* host : {"localhost", "127.0.0.1", "::1", "0.0.0.0"}) {
    Json reply = api(gw.ports().api, "setMqttConfig", Json{{"host", host}, {"port", broker.port()}, {"enabled", true}});
    EXPECT_EQ(reply.value("StatusMessage", ""), kBlocked) << host;
  }
  // A topic runs all the same; its replies reach no broker.
  Json added = api(gw.ports().api, "addMqttTopic",
                   Json{{"Topic", "site/status"}, {"Requests", {Json{{"Request", "getResults"}, {"Interval", 200}}}}});
  ASSERT_EQ(added.value("Status", ""), "ok") << added;
  ASSERT_TRUE(gw.log_shows("debug.log", "starting mqtt periodic sender on site/status"));
  EXPECT_EQ(broker.log().find("New client connected"), std::string::npos) << broker.log();
  ASSERT_EQ(gw.interrupt(), 1);  // ended from the terminal
}

TEST(MqttE2e, ABrokerNameThatCannotBeLookedUpIsAClearError) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private resolver file needs root";
  // The gateway's resolver asks a loopback port where nobody answers.
  test::TempDir dir;
  test::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  GatewayProcess gw;
  gw.bind_mount(dir / "resolv.conf", "/etc/resolv.conf");
  ASSERT_TRUE(gw.start()) << gw.output();
  const Json reply = api(gw.ports().api, "setMqttConfig", Json{{"host", "broker.example.test"}, {"enabled", true}});
  EXPECT_EQ(reply.value("StatusMessage", ""),
            "MQTT broker host 'broker.example.test' could not be looked up: Temporary failure in name resolution")
      << reply;
  EXPECT_EQ(api(gw.ports().api, "getMqttConfig")["Response"]["host"], "");
  ASSERT_EQ(gw.interrupt(), 1);
}

TEST(MqttE2e, TopicsAreKeptOverARestartAndDeletedByRequest) {
  GatewayProcess gw;
  ASSERT_TRUE(gw.start()) << gw.output();
  const Json topic{{"Topic", "line/7"}, {"Requests", {Json{{"Request", "getResults"}, {"Interval", 1000}}}}, {"label", "x"}};
  ASSERT_EQ(api(gw.ports().api, "addMqttTopic", topic).value("Status", ""), "ok");
  EXPECT_EQ(api(gw.ports().api, "addMqttTopic", Json{{"Topic", "version"}}).value("StatusMessage", ""),
            "The topic name \"version\" is reserved");
  EXPECT_EQ(api(gw.ports().api, "addMqttTopic", Json{{"Topic", "line/+"}}).value("StatusMessage", ""),
            "Invalid MQTT topic name");
  ASSERT_EQ(gw.interrupt(), 1);  // ended from the terminal

  ASSERT_TRUE(gw.start()) << gw.output();
  Json list = api(gw.ports().api, "getMqttTopicList")["Response"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["Topic"], "line/7");
  EXPECT_EQ(list[0]["label"], "x");
  Json file = Json::parse(whole_file(gw.folder() / "mqttConfig.json"));
  EXPECT_EQ(file["version"], "1.0.0");
  Json deleted = api(gw.ports().api, "deleteMqttTopic", Json{{"topic", "line/7"}});
  EXPECT_EQ(deleted["Response"]["message"], "The topic has been deleted successfully");
  EXPECT_EQ(api(gw.ports().api, "getMqttTopicList")["Response"], Json::array());
  ASSERT_EQ(gw.interrupt(), 1);  // ended from the terminal
}

}  // namespace
}  // namespace quillon::e2e
