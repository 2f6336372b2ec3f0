// A WebSocket channel on the built gateway: "getResults" pushed once a
// second to its subscriber, each push holding a fresh record.
#include <gtest/gtest.h>

#include "../UserInterface/WsTestClient.h"
#include "E2eWorld.h"

namespace quillon::e2e {
namespace {

TEST(ChannelPush, GetResultsArrivesOnceASecondForTenSecondsWithNoMissedSecond) {
  World world;
  ASSERT_TRUE(world.start()) << world.gw.output();
  world.dial("870", "870002");
  ASSERT_TRUE(world.wait_results({"870002"}));

  test::WsTestClient client(world.gw.ports().ws);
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
}

}  // namespace
}  // namespace quillon::e2e
