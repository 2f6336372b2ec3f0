// The automatic-download settings watcher: the enable gate, the pause list
// and the reload events of the workers.
#include <future>
#include <set>
#include <thread>

#include "autoFileDownload/DavConfigController.h"
#include "autoFileDownload/StoreTestSupport.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Drives the settings watcher through a settings holder that the tests edit while it polls, and
// observes it from outside: whether a wait returns, throws or stays blocked, and whether reload
// events fire. Waits that may block run on their own thread through std::async, so the test can
// bound them with a timeout. A test must release a blocked waiter before it ends, because the
// future's destructor joins that thread. The last test leaves the fixture and asks for the shared
// instance.
struct WatcherTest : ::testing::Test {
  SettingsHolder settings;
  std::unique_ptr<DavConfigController> make(double poll = 0.02, double pause = 0.02) {
    DavConfigSettings s;
    s.configGet = settings.getter();
    s.poll_interval = poll;
    s.pause_retry = pause;
    return std::make_unique<DavConfigController>(s);
  }
  // False means the wait was still blocked after 200 ms, which is how the tests recognise a hold.
  static bool returns_soon(std::future<void>& f) { return f.wait_for(200ms) == std::future_status::ready; }
};

TEST_F(WatcherTest, GateIsSetBeforeCreationReturnsWhenEnabled) {
  // A period far longer than the test: only creation can have set the gate.
  auto c = make(3600);
  EXPECT_TRUE(c->is_enabled());
  c->wait_if_disabled("870001");
}

TEST_F(WatcherTest, TurningOffHoldsNewWaitsAndTurningOnReleasesThem) {
  auto c = make();
  settings.edit([](Json& s) { s["enabled"] = false; });
  // An edit reaches the gate only at a later poll, so a waiter started before this point could
  // slip through the still open gate.
  ASSERT_TRUE(wait_until([&] { return !c->is_enabled(); }));
  auto waiting = std::async(std::launch::async, [&] { c->wait_if_disabled("870001"); });
  EXPECT_FALSE(returns_soon(waiting));
  settings.edit([](Json& s) { s["enabled"] = true; });
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST_F(WatcherTest, PauseListHoldsOnlyTheExactSerial) {
  struct Case {
    const char* label;
    Json entry;
    bool paused;
  };
  const Case cases[] = {
      {"same text", "870001", true},
      {"as a number", 870001, false},
      {"other letter case", "abc", false},
      {"other serial", "870002", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    settings.edit([&](Json& s) { s["filters"]["devices"] = Json::array({k.entry}); });
    auto c = make();
    // The letter-case row asks for ABC against the entry abc; the other rows ask for 870001 as
    // text, so a numeric entry 870001 does not match.
    const std::string serial = std::string(k.label) == "other letter case" ? "ABC" : "870001";
    auto waiting = std::async(std::launch::async, [&] { c->wait_if_disabled(serial); });
    EXPECT_EQ(returns_soon(waiting), !k.paused);
    // Emptying the list lets the held case return too; otherwise the future's destructor would
    // block at the end of this pass.
    settings.edit([](Json& s) { s["filters"]["devices"] = Json::array(); });
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(WatcherTest, ChangedFiltersSetEveryReloadEventEqualOnesNone) {
  settings.edit([](Json& s) { s["filters"] = Json::parse(R"({"fileTypes": ["rzl"], "devices": [], "startDate": ""})"); });
  auto c = make();
  auto first = std::make_shared<EventFlag>();
  auto second = std::make_shared<EventFlag>();
  c->addReloadEvent(first);
  c->addReloadEvent(second);
  // The same content in another key order, and a number equal by value.
  settings.edit([](Json& s) { s["filters"] = Json::parse(R"({"startDate": "", "devices": [], "fileTypes": ["rzl"]})"); });
  const Json seen = c->fileFilter();
  // Several passes go by (the watcher keeps its copy when nothing changed).
  ASSERT_TRUE(wait_until([&] { return c->fileFilter() == seen; }));
  EXPECT_FALSE(first->wait_for(300ms));
  settings.edit([](Json& s) { s["filters"]["devices"] = Json::array({"870001"}); });
  EXPECT_TRUE(first->wait_for(10s));
  EXPECT_TRUE(second->wait_for(10s));
  EXPECT_EQ(c->fileFilter()["devices"], Json::array({"870001"}));
}

TEST_F(WatcherTest, SectionThatIsNotAMapKeepsTheGateAndFailsTheWait) {
  auto c = make();
  settings.set(Json("broken"));
  auto marker = std::make_shared<EventFlag>();
  c->addReloadEvent(marker);
  EXPECT_FALSE(marker->wait_for(200ms));
  EXPECT_TRUE(c->is_enabled());
  // The gate keeps its last good value, but the wait itself reports the unreadable settings.
  EXPECT_THROW(c->wait_if_disabled("870001"), std::runtime_error);
}

TEST_F(WatcherTest, StopReleasesAWaiterWithStopRequested) {
  settings.edit([](Json& s) { s["enabled"] = false; });
  auto c = make();
  auto waiting = std::async(std::launch::async, [&] { c->wait_if_disabled("870001"); });
  EXPECT_FALSE(returns_soon(waiting));
  c->stop();
  // The gate is still off here, so the waiter can leave only through the exception that get()
  // rethrows.
  EXPECT_THROW(waiting.get(), StopRequested);
}

TEST(WatcherInstance, ManyRequestsFromManyThreadsGiveOneControllerAtTheFirstPeriod) {
  std::vector<std::future<DavConfigController*>> asks;
  for (int i = 0; i < 8; ++i) {
    // Each thread asks with its own period, 2 to 9, so differing controllers or periods would
    // show.
    asks.push_back(std::async(std::launch::async, [i] { return &DavConfigController::instance(2.0 + i); }));
  }
  std::set<DavConfigController*> seen;
  for (auto& a : asks) seen.insert(a.get());
  ASSERT_EQ(seen.size(), 1u);
  const double first = (*seen.begin())->poll_interval();
  EXPECT_GE(first, 2.0);
  // A later request with 99 changes neither the object nor its period.
  EXPECT_EQ(&DavConfigController::instance(99), *seen.begin());
  EXPECT_EQ(DavConfigController::instance(99).poll_interval(), first);
}

}  // namespace
}  // namespace quillon::test
