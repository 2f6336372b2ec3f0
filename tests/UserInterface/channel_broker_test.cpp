#include <gtest/gtest.h>

#include "UserInterface/ChannelBroker.h"
#include "UserInterface/ChannelTestSupport.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TokenManager.h"

namespace quillon {
namespace {

using test::FakeClock;
using test::RecordingAction;
using test::RecordingSender;

class ChannelBrokerTest : public ::testing::Test {
 protected:
  ChannelBrokerTest()
      : clock(std::make_shared<FakeClock>(1000.3)),
        tick(std::make_shared<RecordingAction>("tick", [c = clock] { return c->steady(); })),
        tock(std::make_shared<RecordingAction>("tock", [c = clock] { return c->steady(); })),
        dispatcher([this] { return std::vector<ActionPtr>{tick, tock}; }, &tokens),
        broker(dispatcher, &sender, clock) {
    broker.setAsyncloop(&io);
  }
  ~ChannelBrokerTest() override {
    for (auto& name : {"main", "UI", "other"}) broker.clear_channel_threads(name);
    run_until(*clock, io, clock->steady() + 100);
  }

  static Json channel(std::initializer_list<Json> requests) { return Json{{"Requests", Json(requests)}}; }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<RecordingAction> tick, tock;
  TokenManager tokens;
  InterpretInterface dispatcher;
  RecordingSender sender;
  boost::asio::io_context io;
  ChannelBroker broker;
};

TEST_F(ChannelBrokerTest, CyclesStayOnTheGridOverManyRuns) {
  // Every run costs 37 ms; a schedule that slept a period after each run
  // would be 37 s late after 1000 runs.
  tick->cost = [this](std::size_t) { clock->set(clock->steady() + 0.037); };
  broker.parseChannelConfig(channel({{{"Request", "tick"}, {"Interval", 100}}}));
  run_until(*clock, io, 1101.05);
  ASSERT_GE(tick->runs.size(), 1000u);
  double worst = 0;
  for (std::size_t n = 0; n < tick->runs.size(); ++n) {
    worst = std::max(worst, std::fabs(tick->runs[n] - (1001.0 + 0.1 * static_cast<double>(n))));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(sender.sent.size(), tick->runs.size());
}

TEST_F(ChannelBrokerTest, SlowCycleSkipsTheMissedRunsWithoutMovingTheGrid) {
  tick->cost = [this](std::size_t run) {
    if (run == 1) clock->set(clock->steady() + 2.5);  // 2.5 periods
  };
  broker.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock, io, 1005.5);
  // The runs due at 1002 and 1003 fell due while the first one ran.
  const std::vector<double> expected = {1001.0, 1004.0, 1005.0};
  ASSERT_EQ(tick->runs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(tick->runs[i], expected[i], 1e-9) << i;
}

TEST_F(ChannelBrokerTest, FirstRunAlignment) {
  struct Case {
    Json request;
    double start;
    double firstRun;
  };
  const Case cases[] = {
      {{{"Request", "tick"}}, 1000.3, 1001.0},
      {{{"Request", "tick"}, {"startSync", 10}}, 1003.0, 1010.0},
      {{{"Request", "tick"}, {"startSync", 10}}, 1010.0, 1010.0},
      {{{"Request", "tick"}, {"startSync", 0}}, 1003.7, 1003.7},
      {{{"Request", "tick"}, {"startSync", -5}}, 1003.7, 1003.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    tick->runs.clear();
    clock->set(c.start);
    broker.parseChannelConfig(channel({c.request}));
    run_until(*clock, io, c.start + 10.5);
    ASSERT_FALSE(tick->runs.empty());
    EXPECT_NEAR(tick->runs.front(), c.firstRun, 1e-9);
    broker.clear_channel_threads("main");
    run_until(*clock, io, clock->steady() + 20);
  }
}

TEST_F(ChannelBrokerTest, UnreadableScheduleValues) {
  // A bad "startSync" ends the schedule before any run; a bad "Interval"
  // falls back to one second; an entry that is no object never runs.
  broker.parseChannelConfig(channel({{{"Request", "tick"}, {"startSync", "soon"}},
                                     {{"Request", "tock"}, {"Interval", "abc"}},
                                     "tick"}));
  run_until(*clock, io, 1004.5);
  EXPECT_TRUE(tick->runs.empty());
  ASSERT_EQ(tock->runs.size(), 4u);
  EXPECT_NEAR(tock->runs[1] - tock->runs[0], 1.0, 1e-9);
}

TEST_F(ChannelBrokerTest, NoListenersMeansNoDispatchAndTheGridHolds) {
  sender.listening = false;
  broker.parseChannelConfig(channel({{{"Request", "tick"}, {"Interval", 500}}}));
  run_until(*clock, io, 1003.2);
  EXPECT_TRUE(tick->runs.empty());
  EXPECT_GE(sender.emptyChecks, 5);
  sender.listening = true;
  run_until(*clock, io, 1004.2);
  ASSERT_EQ(tick->runs.size(), 2u);
  EXPECT_NEAR(tick->runs[0], 1003.5, 1e-9);
  EXPECT_NEAR(tick->runs[1], 1004.0, 1e-9);
  EXPECT_EQ(sender.sent.size(), 2u);
}

TEST_F(ChannelBrokerTest, FailedSendIsLoggedAndTheNextCycleComesOnTime) {
  sender.failNext = true;
  broker.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock, io, 1003.5);
  ASSERT_EQ(tick->runs.size(), 3u);
  EXPECT_NEAR(tick->runs[1], 1002.0, 1e-9);
  EXPECT_EQ(sender.sent.size(), 2u);
}

TEST_F(ChannelBrokerTest, NewConfigurationReplacesTheOldSchedules) {
  broker.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock, io, 1002.5);
  ASSERT_EQ(tick->runs.size(), 2u);
  broker.parseChannelConfig(channel({{{"Request", "tock"}}}));
  run_until(*clock, io, 1005.5);
  EXPECT_EQ(tick->runs.size(), 2u);
  EXPECT_EQ(tock->runs.size(), 3u);
  EXPECT_EQ(broker.channelSchedules("main").size(), 1u);
}

TEST_F(ChannelBrokerTest, TwoRequestsRunEachOnItsOwnGrid) {
  broker.parseChannelConfig(channel({{{"Request", "tick"}, {"Interval", 1000}}, {{"Request", "tock"}, {"Interval", 250}}}),
                            "UI");
  run_until(*clock, io, 1003.1);
  EXPECT_EQ(tick->runs.size(), 3u);
  EXPECT_EQ(tock->runs.size(), 9u);
  for (std::size_t n = 0; n < tock->runs.size(); ++n) EXPECT_NEAR(tock->runs[n], 1001.0 + 0.25 * n, 1e-9);
  for (const auto& [name, data] : sender.sent) EXPECT_EQ(name, "UI");
}

TEST_F(ChannelBrokerTest, ClearingAndDeleting) {
  broker.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock, io, 1001.5);
  broker.clear_channel_threads("main");
  run_until(*clock, io, 1005.5);
  EXPECT_EQ(tick->runs.size(), 1u);
  EXPECT_TRUE(broker.hasChannelEntry("main"));
  EXPECT_TRUE(broker.channelSchedules("main").empty());

  broker.clear_channel_threads("nobody");
  EXPECT_FALSE(broker.hasChannelEntry("nobody"));

  broker.parseChannelConfig(channel({{{"Request", "tock"}}}), "other");
  broker.deleteChannel("other");
  run_until(*clock, io, 1010.5);
  EXPECT_TRUE(tock->runs.empty());
  EXPECT_TRUE(broker.hasChannelEntry("other"));
}

TEST_F(ChannelBrokerTest, MalformedConfigurationsFailToTheCaller) {
  broker.parseChannelConfig(channel({{{"Request", "tick"}}}));
  const Json bad[] = {Json::array(), Json("text"), Json{{"Requests", 5}}, Json{{"Requests", nullptr}},
                      Json{{"Requests", true}}, Json{{"Requests", "tick"}}};
  for (const auto& cfg : bad) {
    SCOPED_TRACE(cfg.dump());
    EXPECT_ANY_THROW(broker.parseChannelConfig(cfg));
    EXPECT_TRUE(broker.channelSchedules("main").empty());
  }
  broker.parseChannelConfig(Json::object());
  EXPECT_TRUE(broker.channelSchedules("main").empty());
  run_until(*clock, io, 1005.5);
  EXPECT_TRUE(tick->runs.empty());

  ChannelBroker unbound(dispatcher, &sender, clock);
  EXPECT_THROW(unbound.parseChannelConfig(channel({{{"Request", "tick"}}})), std::logic_error);
}

TEST_F(ChannelBrokerTest, DispatcherErrorsAreSentLikeAnyReply) {
  broker.parseChannelConfig(channel({{{"Request", "noSuchCommand"}}}));
  run_until(*clock, io, 1001.5);
  ASSERT_EQ(sender.sent.size(), 1u);
  Json reply = Json::parse(sender.sent[0].second);
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "Unknown command");
}

}  // namespace
}  // namespace quillon
