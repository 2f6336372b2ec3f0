// MQTT topics end to end inside the process: topic actions through the
// dispatcher, schedules on the topic thread, replies published to a real
// mosquitto on 127.0.0.1 and read back by a subscriber.
#include <gtest/gtest.h>

#include <regex>

#include "links/MqttLinkTestSupport.h"
#include "links/MqttTimestamp.h"
#include "support/MqttTestSubscriber.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::MqttGateway;
using test::MqttTestBroker;
using test::MqttTestSubscriber;

// The id is sent as a parameter and comes back in the reply under Response.params. That lets
// replies() tell apart several requests that publish on one topic.
Json ping(const std::string& id, int interval) {
  return Json{{"Request", "ping"}, {"Params", Json{{"id", id}}}, {"Interval", interval}, {"startSync", 0}};
}

// The replies on `topic` (of the request `id` when given) among `all`.
std::vector<Json> replies(const std::vector<test::MqttReceived>& all, const std::string& topic,
                          const std::string& id = "") {
  std::vector<Json> out;
  for (auto& m : all) {
    if (m.topic != topic) continue;
    // Each message on the topic has to be JSON; one that is not makes the parse throw and fails
    // the test.
    Json reply = Json::parse(m.payload);
    if (id.empty() || reply["Response"]["params"]["id"] == id) out.push_back(std::move(reply));
  }
  return out;
}

TEST(MqttTimestamp, CutsToMillisecondsInLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The fraction is cut, not rounded. 1709647629999999 microseconds is 0.999999 s into the second
  // and must read .999; rounding would carry it over to 14:07:10.000.
  struct Case {
    long long micros;
    const char* text;
  } cases[] = {
      {1709647629123999LL, "2024-03-05T14:07:09.123"},
      {1709647629000000LL, "2024-03-05T14:07:09.000"},
      {1709647629999999LL, "2024-03-05T14:07:09.999"},
      {0LL, "1970-01-01T00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mqtt_timestamp(system_clock::time_point(microseconds(c.micros))), c.text);
  }
}

TEST(MqttTopics, RepliesArePublishedOnTimeStampedAndNeverEchoed) {
  MqttTestBroker broker;
  MqttTestSubscriber watch(broker.watch_port());
  MqttGateway gw;
  gw.point_at(broker);
  // Echo is switched on for the whole gateway, so a missing "Echo" in the published replies below
  // is the topic's doing and not the default.
  gw.env.set("echo", true);
  gw.mqtt->publisher.connect();
  Json added = gw.run("addMqttTopic", Json{{"Topic", "site/a"}, {"Requests", {ping("fast", 200), ping("slow", 1000)}}});
  ASSERT_EQ(added["Status"], "ok") << added;
  EXPECT_EQ(added["Echo"]["Params"]["Topic"], "site/a");  // the action's own reply echoes
  // Two slow runs lie about 1000 ms apart, which leaves room for some five fast runs of 200 ms.
  // Asking for four allows for some delay.
  ASSERT_TRUE(watch.wait([&](const auto& all) { return replies(all, "site/a", "slow").size() >= 2; }));
  const auto fast = replies(watch.messages(), "site/a", "fast");
  EXPECT_GE(fast.size(), 4u);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})");
  for (const auto& reply : replies(watch.messages(), "site/a")) {
    EXPECT_FALSE(reply.contains("Echo")) << reply;
    EXPECT_EQ(reply["Status"], "ok");
    EXPECT_EQ(reply["Request"], "ping");
    ASSERT_TRUE(reply["timestamp"].is_string());
    EXPECT_TRUE(std::regex_match(reply["timestamp"].get<std::string>(), stamp)) << reply["timestamp"];
  }
  // On the grid: the fast request's runs are 200 ms apart on average.
  auto arrivals = watch.on("site/a");
  std::vector<std::chrono::steady_clock::time_point> times;
  for (auto& m : arrivals) {
    if (Json::parse(m.payload)["Response"]["params"]["id"] == "fast") times.push_back(m.at);
  }
  // Fatal, because the division below needs at least two arrivals.
  ASSERT_GE(times.size(), 4u);
  // n arrivals have n - 1 gaps between them: arrivals at 0, 200, 400 and 600 ms give 600 / 3 =
  // 200. The limits of 120 and 400 ms are wide, since arrival times include delivery and the load
  // of the machine.
  auto mean = (times.back() - times.front()) / static_cast<long>(times.size() - 1);
  EXPECT_GT(mean, 120ms);
  EXPECT_LT(mean, 400ms);
}

TEST(MqttTopics, AddReplaceAndDeleteKeepTheFileAndThePublications) {
  MqttTestBroker broker;
  MqttTestSubscriber watch(broker.watch_port());
  MqttGateway gw;
  gw.point_at(broker);
  gw.mqtt->publisher.connect();
  // "note" is an extra key that the replacement below does not send, so it shows whether old
  // content is merged or discarded.
  ASSERT_EQ(gw.run("addMqttTopic", Json{{"Topic", "one"}, {"Requests", {ping("old", 100)}}, {"note", 1}})["Status"], "ok");
  ASSERT_EQ(gw.run("addMqttTopic", Json{{"Topic", "two"}, {"Requests", {ping("two", 100)}}})["Status"], "ok");
  ASSERT_TRUE(watch.wait([&](const auto& all) { return !replies(all, "one", "old").empty(); }));
  // Replaced whole: the old request stops, the new one runs, the place stays.
  ASSERT_EQ(gw.run("addMqttTopic", Json{{"Topic", "one"}, {"Requests", {ping("new", 100)}}})["Status"], "ok");
  ASSERT_TRUE(watch.wait([&](const auto& all) { return replies(all, "one", "new").size() >= 2; }));
  // Counted after the new request has published twice. From here on the old request must not add
  // to the number.
  const std::size_t oldCount = replies(watch.messages(), "one", "old").size();
  Json file = gw.topic_file();
  // Compared as a whole: neither the old request nor "note" may be left over.
  EXPECT_EQ(file["one"], (Json{{"Requests", {ping("new", 100)}}}));
  EXPECT_EQ(file["version"], "1.0.0");
  // The file also holds "version" beside the topics, and the list must leave it out. "one" stays
  // ahead of "two" although it was replaced later.
  Json list = gw.run("getMqttTopicList", nullptr)["Response"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["Topic"], "one");
  EXPECT_EQ(list[1]["Topic"], "two");

  // Deleting takes "topic" in lower case while adding takes "Topic". The refusals further down
  // show that the spelling matters.
  Json deleted = gw.run("deleteMqttTopic", Json{{"topic", "one"}});
  EXPECT_EQ(deleted["Response"]["message"], "The topic has been deleted successfully");
  const std::size_t atDelete = watch.on("one").size();
  // Many more runs of the other topic later, "one" has published at most
  // what was already under way.
  const std::size_t twoNow = replies(watch.messages(), "two").size();
  // Five more runs at 100 ms take about half a second, time enough for "one" to publish several
  // times if its schedule were still alive.
  ASSERT_TRUE(watch.wait([&](const auto& all) { return replies(all, "two").size() >= twoNow + 5; }));
  // One more is allowed for a run that had begun before the deletion and had its reply still on
  // the way.
  EXPECT_LE(watch.on("one").size(), atDelete + 1);
  EXPECT_EQ(replies(watch.messages(), "one", "old").size(), oldCount);
  EXPECT_FALSE(gw.topic_file().contains("one"));
  EXPECT_TRUE(gw.env.log.has_prefix(LoggerClass::Level::Info, "executing delete mqqt topic"));
}

TEST(MqttTopics, RefusesWhatCannotBeATopicAndChangesNothing) {
  MqttGateway gw;
  // Two rows build the name with an explicit length. std::string("a\0b", 3) keeps the zero byte at
  // which a plain literal would end, and "a\xC3" stops after the first byte of a two-byte UTF-8
  // character.
  struct Case {
    const char* command;
    Json params;
    const char* error;
  } cases[] = {
      {"addMqttTopic", Json{{"Topic", "version"}, {"Requests", Json::array()}}, "The topic name \"version\" is reserved"},
      {"addMqttTopic", Json{{"Topic", "a/+/b"}, {"Requests", Json::array()}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", "#"}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", ""}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", 5}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", std::string(65536, 't')}, {"Requests", Json::array()}},
       "Invalid MQTT topic name: at most 65535 bytes are allowed (65536 given)"},
      {"addMqttTopic", Json{{"Topic", std::string("a\0b", 3)}, {"Requests", Json::array()}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", std::string("a\xC3", 2)}, {"Requests", Json::array()}}, "Invalid MQTT topic name"},
      {"addMqttTopic", Json{{"Topic", "x"}, {"Requests", 7}}, "\"Requests\" must be a list"},
      {"addMqttTopic", Json{{"Topic", "x"}, {"Requests", {5}}}, "Each request of a topic must be an object with a \"Request\" name"},
      {"addMqttTopic", Json{{"Topic", "x"}, {"Requests", {Json{{"Params", 1}}}}},
       "Each request of a topic must be an object with a \"Request\" name"},
      {"addMqttTopic", Json::object(), "missing config param"},
      {"addMqttTopic", nullptr, "missing config param"},
      {"deleteMqttTopic", Json{{"topic", "version"}}, "Error delete topic"},
      {"deleteMqttTopic", Json{{"topic", "nothere"}}, "Error delete topic"},
      {"deleteMqttTopic", Json{{"Topic", "x"}}, "The \"topic\" parameter is missing"},
  };
  Json many = Json::array();
  // 33 requests, one above the limit of 32, and each of them valid, so that the number alone is
  // the reason for the refusal.
  for (int i = 0; i < 33; ++i) many.push_back(ping("n", 1000));
  for (const auto& c : cases) {
    // Read again for each row, so that a change to the file is pinned to the command that made it.
    const std::string before = test::read_file(gw.dir / "mqttConfig.json");
    Json reply = gw.run(c.command, c.params);
    EXPECT_EQ(reply["Status"], "error") << c.params;
    EXPECT_EQ(reply["StatusMessage"], c.error) << c.params;
    EXPECT_EQ(test::read_file(gw.dir / "mqttConfig.json"), before);
  }
  EXPECT_EQ(gw.run("addMqttTopic", Json{{"Topic", "x"}, {"Requests", many}})["StatusMessage"],
            "Too many requests in one topic (at most 32)");
  EXPECT_TRUE(gw.mqtt->channelSchedules("version").empty());
  EXPECT_EQ(gw.run("getMqttTopicList", nullptr)["Response"], Json::array());
  // The longest topic the protocol carries is taken, and never logged whole.
  const std::string longest(65535, 't');
  // 65535 is the largest length the two-byte length field of an MQTT string can state; the row
  // with 65536 above is one past it.
  EXPECT_EQ(gw.run("addMqttTopic", Json{{"Topic", longest}, {"Requests", {ping("long", 1000)}}})["Status"], "ok");
  // The line is waited for, because the schedule starts on another thread. The search for the full
  // name then has a line to look at.
  EXPECT_TRUE(gw.env.log.wait_for_line("starting mqtt periodic sender on tttt"));
  EXPECT_FALSE(gw.env.log.contains(longest));
}

TEST(MqttTopics, RequestsAreJudgedWithTheRightsOfTheClientThatAddsThem) {
  MqttTestBroker broker;
  MqttTestSubscriber watch(broker.watch_port());
  MqttGateway gw;
  gw.point_at(broker);
  gw.mqtt->publisher.connect();
  const Json requests{{"Requests", {Json{{"Request", "secret"}, {"Interval", 100}, {"startSync", 0}}}}};
  const std::string token = gw.tokens.generate_token();
  struct Case {
    const char* ip;
    // Json and not a string, so that a row can pass null for a caller who sends no token.
    Json token;
    bool allowed;
  } cases[] = {
      {"203.0.113.5", nullptr, false},
      {"203.0.113.5", "not-a-token", false},
      {"203.0.113.5", token, true},
      {"127.0.0.1", nullptr, true},
  };
  for (const auto& c : cases) {
    // An empty result means that the requests are allowed; otherwise it holds the text of the
    // refusal. Loopback passes without a token, while a remote address needs a valid one.
    auto refusal = gw.mqtt->check_topic_requests(requests, std::string(c.ip), c.token);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.ip << " " << c.token;
    if (refusal) {
      EXPECT_EQ(*refusal, "Invalid or missing token");
    }
  }
  // Added by a signed-in remote client: the runs then need no caller.
  Json params = requests;
  params["Topic"] = "guarded";
  // The token belongs to the envelope, beside "Params" and not within it. The topic's own data is
  // therefore free of it.
  Json envelope{{"Request", "addMqttTopic"}, {"Params", params}, {"token", token}};
  Request withToken(envelope, std::string("203.0.113.5"), false);
  gw.dispatcher->interpret_Request(withToken);
  ASSERT_EQ(withToken.get_response()["Status"], "ok") << withToken.get_response();
  // The scheduled runs carry no token, yet they must answer "ok": the rights were judged when the
  // topic was added.
  ASSERT_TRUE(watch.wait_count(2, "guarded"));
  EXPECT_EQ(Json::parse(watch.on("guarded")[0].payload)["Status"], "ok");
  // The topic file outlives the session, so the token of the client that added the topic must not
  // end up in it.
  EXPECT_EQ(test::read_file(gw.dir / "mqttConfig.json").find(token), std::string::npos);
}

TEST(MqttTopics, SavedTopicsAreRestoredAndAnUnusableOneIsSkipped) {
  MqttTestBroker broker;
  MqttTestSubscriber watch(broker.watch_port());
  // Two entries cannot be used: one is not an object and one has a wildcard in its name. They
  // stand before "good", so the test also shows that restoring goes on after a bad entry.
  Json saved{{"bad", 5},
             {"a/+", Json{{"Requests", {ping("wild", 100)}}}},
             {"good", Json{{"Requests", {ping("good", 100)}}}},
             {"version", "0.9"}};
  MqttGateway gw(saved);
  gw.point_at(broker);
  gw.mqtt->publisher.connect();
  ASSERT_TRUE(watch.wait_count(2, "good"));
  EXPECT_TRUE(gw.env.log.has_prefix(LoggerClass::Level::Error, "Skipping saved MQTT topic \"bad\""));
  EXPECT_TRUE(gw.env.log.has_prefix(LoggerClass::Level::Error, "Skipping saved MQTT topic \"a/+\""));
  EXPECT_TRUE(gw.env.log.has_prefix(LoggerClass::Level::Info, "mqtt server loop starting"));
  // "version" shares the file with the topics but is not one of them, so it gets no schedule.
  EXPECT_TRUE(gw.mqtt->channelSchedules("version").empty());
}

TEST(MqttTopics, TopicsRunWhileTheBrokerIsAwayAndPublishAgainWhenItIsBack) {
  MqttTestBroker broker;
  MqttGateway gw;
  gw.point_at(broker);
  gw.mqtt->publisher.connect();
  ASSERT_EQ(gw.run("addMqttTopic", Json{{"Topic", "steady"}, {"Requests", {ping("s", 100)}}})["Status"], "ok");
  {
    // The inner scope ends the subscriber before the threads are counted, so it does not add to
    // the baseline.
    MqttTestSubscriber watch(broker.watch_port());
    ASSERT_TRUE(watch.wait_count(2, "steady"));
  }
  const std::size_t threads = test::thread_count();
  for (int round = 0; round < 2; ++round) {
    broker.stop();
    // Counts runs of the handler itself. It can rise with no broker there, which sets the schedule
    // apart from the publishing.
    const long runs = gw.ping->count.load();
    ASSERT_TRUE(test::eventually([&] { return gw.ping->count.load() >= runs + 3; }));  // still scheduled
    broker.start();
    MqttTestSubscriber watch(broker.watch_port());
    // This subscriber is new and has seen nothing, so both messages were published after the
    // broker came back.
    ASSERT_TRUE(watch.wait_count(2, "steady")) << "round " << round;
  }
  // Polled, because threads from the last round may take a moment to end. Growth with each
  // reconnection would keep the count above the baseline.
  EXPECT_TRUE(test::eventually([&] { return test::thread_count() <= threads; }));
}

}  // namespace
}  // namespace quillon
