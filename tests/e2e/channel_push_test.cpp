// A WebSocket channel on the built gateway: "getResults" pushed once a
// second to its subscriber, each push holding a fresh record.
#include <gtest/gtest.h>

#include "UserInterface/WsTestClient.h"
#include "e2e/E2eWorld.h"
#include "e2e/WsGreeting.h"

namespace quillon::e2e {
namespace {

TEST(ChannelPush, GetResultsArrivesOnceASecondForTenSecondsWithNoMissedSecond) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870002");
  ASSERT_TRUE(world.wait_results({"870002"}));

  test::WsTestClient client(world.gw.ports().ws);
  take_greeting(client);
  Json subscribe = {{"Channel", "live"},
                    {"Requests", Json::array({{{"Request", "getResults"}, {"Params", Json::object()}}})}};
  client.send(to_reply_text(subscribe));
  std::optional<std::string> first = client.next(std::chrono::seconds(20));
  ASSERT_TRUE(first) << "no reply to the subscription";
  Json ack = Json::parse(*first);
  ASSERT_EQ(ack.value("Status", ""), "ok") << *first;
  EXPECT_EQ(ack.value("Channel", ""), "live");

  // Eleven pushes span ten seconds. The channel runs at whole seconds, so
  // push i arrives in the i-th second after the first: none missed, none twice.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  while (arrivals.size() < 11) {
    std::optional<std::string> text = client.next(std::chrono::seconds(10));
    ASSERT_TRUE(text) << "push missing after " << arrivals.size();
    arrivals.push_back(std::chrono::steady_clock::now());
    Json push = Json::parse(*text);
    ASSERT_EQ(push.value("Request", ""), "getResults") << *text;
    EXPECT_EQ(push.value("Status", ""), "ok") << *text;
    Json entry = entry_of(push, "870002");
    ASSERT_TRUE(entry.is_object()) << *text;
    EXPECT_EQ(result_names(entry).size(), 5u) << *text;
  }
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const double since = std::chrono::duration<double>(arrivals[i] - arrivals[0]).count();
    EXPECT_EQ(std::lround(since), static_cast<long>(i)) << "push " << i << " at " << since << " s";
  }

  // The channel is saved; a second client finds it and joins it.
  test::WsTestClient second(world.gw.ports().ws);
  take_greeting(second);
  second.send(to_reply_text(Json{{"Request", "getChannelList"}}));
  std::optional<std::string> list = second.next(std::chrono::seconds(20));
  ASSERT_TRUE(list);
  Json channels = Json::parse(*list);
  ASSERT_EQ(channels.value("Status", ""), "ok") << *list;
  bool listed = false;
  for (const auto& c : channels["Response"]) listed = listed || c.value("Channel", "") == "live";
  EXPECT_TRUE(listed) << *list;
  EXPECT_NE(whole_file(world.gw.folder() / "websocketConfig.json").find("\"live\""), std::string::npos);
  second.send(to_reply_text(Json{{"Request", "subscribeChannel"}, {"Params", {{"channel", "live"}}}}));
  bool pushed = false;
  for (int i = 0; i < 5 && !pushed; ++i) {
    std::optional<std::string> text = second.next(std::chrono::seconds(10));
    ASSERT_TRUE(text);
    Json j = Json::parse(*text);
    pushed = j.value("Request", "") == "getResults" && entry_of(j, "870002").is_object();
  }
  EXPECT_TRUE(pushed);
}

}  // namespace
}  // namespace quillon::e2e
