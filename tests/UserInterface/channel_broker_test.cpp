/*
 * Runs channel schedules on simulated time and compares when requests were dispatched with when
 * they were due. A configuration goes to the broker, run_until moves the fake clock and the
 * io_context forward together, due cycles pass through the dispatcher to recording actions, and
 * the replies end in a recording sender. Expected times lie on a grid of first run plus n periods,
 * counted from a clock that starts at 1000.3. The broker needs its event loop before it can take a
 * configuration, and its schedules are cleared while the objects they use still exist.
 */
#include <gtest/gtest.h>

#include "UserInterface/ChannelBroker.h"
#include "UserInterface/ChannelTestSupport.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/TokenManager.h"
#include "support/CaptureLog.h"

namespace quillon {
namespace {

using test::FakeClock;
using test::RecordingAction;
using test::RecordingSender;

class ChannelBrokerTest : public ::testing::Test {
 protected:
  // The action lambdas copy the clock pointer during construction, so clock_ has to be declared
  // before tick_ and tock_.
  ChannelBrokerTest()
      : clock_(std::make_shared<FakeClock>(1000.3)),
        tick_(std::make_shared<RecordingAction>("tick", [c = clock_] { return c->steady(); })),
        tock_(std::make_shared<RecordingAction>("tock", [c = clock_] { return c->steady(); })),
        dispatcher_(
            [this] {
              // Hands out the same two objects on each call, so the runs they record stay readable
              // from the tests.
              return std::vector<ActionPtr>{tick_, tock_};
            },
            &tokens_),
        broker_(dispatcher_, &sender_, clock_) {
    // Without a loop parseChannelConfig throws std::logic_error, as the unbound broker in
    // MalformedConfigurationsFailToTheCaller shows.
    broker_.setAsyncloop(&io_);
  }
  // The body runs before any member is destroyed: schedules are cleared first, then 100 simulated
  // seconds let pending waits end while the broker and the actions are alive.
  ~ChannelBrokerTest() override {
    for (auto& name : {"main", "UI", "other"}) broker_.clear_channel_threads(name);
    run_until(*clock_, io_, clock_->steady() + 100);
  }

  // In channel({{{"Request", "tick"}}}) the outer braces are the list of requests, the next pair
  // one request object, the innermost a key with its value.
  static Json channel(std::initializer_list<Json> requests) { return Json{{"Requests", Json(requests)}}; }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<RecordingAction> tick_, tock_;
  TokenManager tokens_;
  InterpretInterface dispatcher_;
  RecordingSender sender_;
  boost::asio::io_context io_;
  // Declared last and so destroyed first, while the dispatcher, sender and loop it was given still
  // exist.
  ChannelBroker broker_;
};

TEST_F(ChannelBrokerTest, CyclesStayOnTheGridOverManyRuns) {
  // Every run costs 37 ms; a schedule that slept a period after each run
  // would be 37 s late after 1000 runs.
  tick_->cost = [this](std::size_t) { clock_->set(clock_->steady() + 0.037); };
  broker_.parseChannelConfig(channel({{{"Request", "tick"}, {"Interval", 100}}}));
  // The start 1000.3 is rounded up to 1001.0, and run n is due at 1001.0 + 0.1n, so n = 1000 falls
  // on 1101.0, just inside the limit.
  run_until(*clock_, io_, 1101.05);
  ASSERT_GE(tick_->runs.size(), 1000u);
  double worst = 0;
  for (std::size_t n = 0; n < tick_->runs.size(); ++n) {
    // Keeps the largest distance from the grid over all runs, so a small error that adds up shows
    // as clearly as a single late run.
    worst = std::max(worst, std::fabs(tick_->runs[n] - (1001.0 + 0.1 * static_cast<double>(n))));
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(sender_.sent.size(), tick_->runs.size());
}

TEST_F(ChannelBrokerTest, SlowCycleSkipsTheMissedRunsWithoutMovingTheGrid) {
  tick_->cost = [this](std::size_t run) {
    // The first run moves the clock from 1001.0 to 1003.5, which leaves 1004.0 as the next grid
    // point ahead.
    if (run == 1) clock_->set(clock_->steady() + 2.5);  // 2.5 periods
  };
  broker_.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock_, io_, 1005.5);
  // The runs due at 1002 and 1003 fell due while the first one ran.
  const std::vector<double> expected = {1001.0, 1004.0, 1005.0};
  ASSERT_EQ(tick_->runs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(tick_->runs[i], expected[i], 1e-9) << i;
}

// By default the first run waits for the next whole second, with a positive "startSync" for the
// next multiple of it. A start already on a multiple does not wait, and zero or a negative value
// starts at once.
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
    tick_->runs.clear();
    clock_->set(c.start);
    broker_.parseChannelConfig(channel({c.request}));
    // The longest wait in the table is 7 s, from 1003.0 to 1010.0, so 10.5 s reach the first run
    // in each case.
    run_until(*clock_, io_, c.start + 10.5);
    ASSERT_FALSE(tick_->runs.empty());
    EXPECT_NEAR(tick_->runs.front(), c.firstRun, 1e-9);
    // The next case sets the clock to an absolute time that can lie in the past, so this schedule
    // has to be cleared and its pending wait run out first.
    broker_.clear_channel_threads("main");
    run_until(*clock_, io_, clock_->steady() + 20);
  }
}

TEST_F(ChannelBrokerTest, UnreadableScheduleValues) {
  // A bad "startSync" ends the schedule before any run; a bad "Interval"
  // falls back to one second; an entry that is no object never runs.
  broker_.parseChannelConfig(
      channel({{{"Request", "tick"}, {"startSync", "soon"}}, {{"Request", "tock"}, {"Interval", "abc"}}, "tick"}));
  run_until(*clock_, io_, 1004.5);
  EXPECT_TRUE(tick_->runs.empty());
  // With the fallback period the runs fall on 1001, 1002, 1003 and 1004, all before 1004.5.
  ASSERT_EQ(tock_->runs.size(), 4u);
  EXPECT_NEAR(tock_->runs[1] - tock_->runs[0], 1.0, 1e-9);
}

TEST_F(ChannelBrokerTest, NoListenersMeansNoDispatchAndTheGridHolds) {
  sender_.listening = false;
  broker_.parseChannelConfig(channel({{{"Request", "tick"}, {"Interval", 500}}}));
  run_until(*clock_, io_, 1003.2);
  EXPECT_TRUE(tick_->runs.empty());
  // Grid points 1001.0, 1001.5, 1002.0, 1002.5 and 1003.0 have passed; at each the sender is asked
  // for listeners and the dispatch is skipped.
  EXPECT_GE(sender_.emptyChecks, 5);
  // Once somebody listens, the runs continue at the next grid points, 1003.5 and 1004.0, and the
  // skipped ones are not made up.
  sender_.listening = true;
  run_until(*clock_, io_, 1004.2);
  ASSERT_EQ(tick_->runs.size(), 2u);
  EXPECT_NEAR(tick_->runs[0], 1003.5, 1e-9);
  EXPECT_NEAR(tick_->runs[1], 1004.0, 1e-9);
  EXPECT_EQ(sender_.sent.size(), 2u);
}

TEST_F(ChannelBrokerTest, FailedSendIsLoggedAndTheNextCycleComesOnTime) {
  sender_.failNext = true;
  broker_.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock_, io_, 1003.5);
  // Runs at 1001, 1002 and 1003 all take place; the reply of the first is lost with the failed
  // send, which leaves two recorded messages.
  ASSERT_EQ(tick_->runs.size(), 3u);
  EXPECT_NEAR(tick_->runs[1], 1002.0, 1e-9);
  EXPECT_EQ(sender_.sent.size(), 2u);
}

TEST_F(ChannelBrokerTest, NewConfigurationReplacesTheOldSchedules) {
  broker_.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock_, io_, 1002.5);
  ASSERT_EQ(tick_->runs.size(), 2u);
  // Replaces the whole channel at 1002.5, after tick ran at 1001 and 1002. The new schedule aligns
  // afresh, so tock runs at 1003, 1004 and 1005.
  broker_.parseChannelConfig(channel({{{"Request", "tock"}}}));
  run_until(*clock_, io_, 1005.5);
  EXPECT_EQ(tick_->runs.size(), 2u);
  EXPECT_EQ(tock_->runs.size(), 3u);
  EXPECT_EQ(broker_.channelSchedules("main").size(), 1u);
}

TEST_F(ChannelBrokerTest, TwoRequestsRunEachOnItsOwnGrid) {
  broker_.parseChannelConfig(
      channel({{{"Request", "tick"}, {"Interval", 1000}}, {{"Request", "tock"}, {"Interval", 250}}}), "UI");
  run_until(*clock_, io_, 1003.1);
  EXPECT_EQ(tick_->runs.size(), 3u);
  // A period of 0.25 s from 1001.0 to 1003.0 gives 8 steps and so 9 runs, while tick has 3 in the
  // same time.
  EXPECT_EQ(tock_->runs.size(), 9u);
  for (std::size_t n = 0; n < tock_->runs.size(); ++n) EXPECT_NEAR(tock_->runs[n], 1001.0 + 0.25 * n, 1e-9);
  for (const auto& [name, data] : sender_.sent) EXPECT_EQ(name, "UI");
}

TEST_F(ChannelBrokerTest, ClearingAndDeleting) {
  broker_.parseChannelConfig(channel({{{"Request", "tick"}}}));
  run_until(*clock_, io_, 1001.5);
  broker_.clear_channel_threads("main");
  run_until(*clock_, io_, 1005.5);
  EXPECT_EQ(tick_->runs.size(), 1u);
  // Clearing ends the schedules but keeps the channel's entry, and clearing an unknown name must
  // not create one.
  EXPECT_TRUE(broker_.hasChannelEntry("main"));
  EXPECT_TRUE(broker_.channelSchedules("main").empty());

  broker_.clear_channel_threads("nobody");
  EXPECT_FALSE(broker_.hasChannelEntry("nobody"));

  broker_.parseChannelConfig(channel({{{"Request", "tock"}}}), "other");
  // Deleted at 1005.5, before the first run due at 1006.0, so tock never runs; the entry is still
  // there afterwards.
  broker_.deleteChannel("other");
  run_until(*clock_, io_, 1010.5);
  EXPECT_TRUE(tock_->runs.empty());
  EXPECT_TRUE(broker_.hasChannelEntry("other"));
}

TEST_F(ChannelBrokerTest, MalformedConfigurationsFailToTheCaller) {
  broker_.parseChannelConfig(channel({{{"Request", "tick"}}}));
  const Json bad[] = {Json::array(), Json("text"), Json{{"Requests", 5}}, Json{{"Requests", nullptr}},
                      Json{{"Requests", true}}, Json{{"Requests", "tick"}}};
  for (const auto& cfg : bad) {
    SCOPED_TRACE(cfg.dump());
    EXPECT_ANY_THROW(broker_.parseChannelConfig(cfg));
    // The list is empty after the very first bad configuration, so a failed parse still ends the
    // schedules that ran before it.
    EXPECT_TRUE(broker_.channelSchedules("main").empty());
  }
  // An object without "Requests" is accepted and means a channel with nothing to run.
  broker_.parseChannelConfig(Json::object());
  EXPECT_TRUE(broker_.channelSchedules("main").empty());
  run_until(*clock_, io_, 1005.5);
  // The clock stood at 1000.3 until now, so tick's schedule was gone before its first run at
  // 1001.0.
  EXPECT_TRUE(tick_->runs.empty());

  ChannelBroker unbound(dispatcher_, &sender_, clock_);
  EXPECT_THROW(unbound.parseChannelConfig(channel({{{"Request", "tick"}}})), std::logic_error);
}

TEST_F(ChannelBrokerTest, DispatcherErrorsAreSentLikeAnyReply) {
  broker_.parseChannelConfig(channel({{{"Request", "noSuchCommand"}}}));
  run_until(*clock_, io_, 1001.5);
  // One cycle, at 1001.0, gives one message; the second half of the recorded pair is the reply
  // text.
  ASSERT_EQ(sender_.sent.size(), 1u);
  Json reply = Json::parse(sender_.sent[0].second);
  EXPECT_EQ(reply["Status"], "error");
  EXPECT_EQ(reply["StatusMessage"], "Unknown command");
}

TEST_F(ChannelBrokerTest, AChannelOfUnknownRequestsWritesAFewLinesAndOneSummaryAMinute) {
  test::CaptureLog log(clock_);
  set_request_logger(&log);
  // 32 unknown requests asking for every 10 ms (run every 100 ms, the
  // shortest period), for a little over a minute: 320 failures a second.
  Json requests = Json::array();
  for (int i = 0; i < 32; ++i) requests.push_back({{"Request", "nope" + std::to_string(i)}, {"Interval", 10}});
  broker_.parseChannelConfig(Json{{"Requests", requests}}, "flood");
  run_until(*clock_, io_, 1062.5);
  broker_.clear_channel_threads("flood");
  run_until(*clock_, io_, 1063.0);
  // The logger was set to a local object, so it is unset before that object goes out of scope, and
  // after the channel has been cleared and drained.
  set_request_logger(nullptr);
  EXPECT_GE(sender_.sent.size(), 32u * 610u);  // every run answered, few written to the log
  const std::vector<std::string> errors = log.texts(LoggerClass::Level::Error);
  std::size_t bytes = 0;
  for (const auto& line : errors) bytes += line.size();
  EXPECT_LT(bytes, 1024u) << log.all();
  // Nor does a counted failure leave its exchange's own line.
  EXPECT_LE(log.count_containing("nope"), 4 + 3 + 32 * 2) << log.all().substr(0, 3000);
  // Three failures are written one by one, then a single summary stands for the rest of the
  // minute.
  ASSERT_EQ(errors.size(), 4u) << log.all();
  EXPECT_EQ(errors[0].rfind("Unknown command: nope", 0), 0u);
  const std::string head = "Unknown command from channel flood repeated ";
  ASSERT_EQ(errors[3].rfind(head, 0), 0u) << errors[3];
  std::string digits;
  // Reads the count from the eight characters after the head and drops whatever is no digit. About
  // 32 * 600 - 3 = 19197 is expected, and the tolerance of 64 allows two rounds of all 32
  // requests.
  for (char c : errors[3].substr(head.size(), 8)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // The minute's runs but the three written.
  EXPECT_NEAR(std::stod(digits), 32 * 600 - 3, 64) << errors[3];
  EXPECT_NE(errors[3].find(" times in the last minute; the last: Unknown command: nope"), std::string::npos);
}

}  // namespace
}  // namespace quillon
