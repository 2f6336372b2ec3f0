/*
 * Drives EventManager through its public calls, with small lambdas that record what they saw.
 * Every case but the first builds a bus of its own, registers listeners under an EventName,
 * triggers it and compares the recorded order or values. A trigger returns after its listeners
 * have run, so the checks can follow directly. Listeners capture the bus and locals by reference,
 * so those must stay in place until the last trigger is over. Two cases capture stdout, because a
 * failing listener is reported there and not to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/EventManager.h"

using quillon::EventArgs;
using quillon::EventManager;
using quillon::EventName;
using quillon::Json;

TEST(EventManager, NamesAndTexts) {
  EXPECT_EQ(quillon::all_event_names().size(), 19u);
  // A set drops repeats, so 19 entries left from 19 names prove that no two events share a text.
  std::set<std::string_view> texts;
  for (EventName e : quillon::all_event_names()) texts.insert(quillon::event_text(e));
  EXPECT_EQ(texts.size(), 19u);
  EXPECT_EQ(quillon::event_text(EventName::RESTART_TCP), "rtcp");
  EXPECT_EQ(quillon::event_text(EventName::EXTERNAL_TOKEN_REQ_CHANGE), "external token requirement changed");
  EXPECT_EQ(quillon::event_print_name(EventName::MQTT_STOP), "EventName.MQTT_STOP");
}

TEST(EventManager, OrderDuplicatesAndUnregister) {
  EventManager bus;
  std::vector<int> calls;
  bus.register_listener(EventName::SET_CONFIG, [&](const EventArgs&) { calls.push_back(1); });
  auto twice = [&](const EventArgs&) { calls.push_back(2); };
  auto first = bus.register_listener(EventName::SET_CONFIG, twice);
  bus.register_listener(EventName::SET_CONFIG, twice);
  bus.trigger(EventName::SET_CONFIG);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
  // The id takes out one registration and not the callable: twice was registered two times, so one
  // 2 is left and the next trigger gives {1, 2}.
  bus.unregister_listener(EventName::SET_CONFIG, first);
  calls.clear();
  bus.trigger(EventName::SET_CONFIG);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // The list for SET_CONFIG still exists, so an id no longer in it is an error; for an event
  // without a list the call is passed over quietly.
  EXPECT_THROW(bus.unregister_listener(EventName::SET_CONFIG, first), std::out_of_range);
  bus.unregister_listener(EventName::STOP_WS, 12345);  // no list: nothing happens
  EXPECT_FALSE(bus.has_list(EventName::STOP_WS));
}

TEST(EventManager, TriggerWithoutListenersAddsNothing) {
  EventManager bus;
  testing::internal::CaptureStdout();
  bus.trigger(EventName::UPDATE_AVAILABLE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(bus.has_list(EventName::UPDATE_AVAILABLE));
}

TEST(EventManager, FailingListenerIsReportedAndTheRestRun) {
  EventManager bus;
  std::vector<int> calls;
  bus.register_listener(EventName::RESTART_TCP, [&](const EventArgs&) { calls.push_back(1); });
  bus.register_listener(EventName::RESTART_TCP, [&](const EventArgs&) -> void { throw std::runtime_error("port gone"); });
  bus.register_listener(EventName::RESTART_TCP, [&](const EventArgs&) { calls.push_back(3); });
  testing::internal::CaptureStdout();
  bus.trigger(EventName::RESTART_TCP);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error in callback for EventName.RESTART_TCP: port gone\n");
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));
}

TEST(EventManager, ArgumentsReachListenersUnchanged) {
  EventManager bus;
  Json seen_map;
  std::string seen_text;
  bool saw_named = false;
  bus.register_listener(EventName::DOWNLOAD_START, [&](const EventArgs& a) { seen_map = *a.arg<Json>(0); });
  bus.register_listener(EventName::UPDATE_START, [&](const EventArgs& a) { seen_text = *a.arg<std::string>(0); });
  bus.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [&](const EventArgs& a) {
    // named gives a pointer: null for a name that was not passed, non-null for one passed with an
    // empty any. The checks keep these two cases apart.
    saw_named = a.args.empty() && a.named("downloadProcess") && !a.named("downloadProcess")->has_value() &&
                a.named("file") && *std::any_cast<int>(a.named("file")) == 7 && !a.named("other");
  });
  Json payload = {{"Request", "downloadUpdate"}, {"Response", {{"status", "downloading"}}}};
  bus.trigger(EventName::DOWNLOAD_START, EventArgs{{payload}, {}});
  bus.trigger(EventName::UPDATE_START, EventArgs{{std::string("{\"Status\": \"ok\"}")}, {}});
  bus.trigger(EventName::DAV_DOWNLOAD_PROGRESS, EventArgs{{}, {{"downloadProcess", std::any()}, {"file", 7}}});
  EXPECT_EQ(seen_map, payload);
  EXPECT_EQ(seen_text, "{\"Status\": \"ok\"}");
  EXPECT_TRUE(saw_named);
}

TEST(EventManager, ListenerAddedDuringTriggerRunsInThatTrigger) {
  EventManager bus;
  std::vector<std::string> calls;
  bus.register_listener(EventName::NEW_PASSWORD, [&](const EventArgs&) {
    calls.push_back("first");
    // calls holds one entry right after the first push, so just one listener is added. It goes to
    // the end of the list being run and so comes after second and its nested trigger.
    if (calls.size() == 1) {
      bus.register_listener(EventName::NEW_PASSWORD, [&](const EventArgs&) { calls.push_back("added"); });
    }
  });
  bus.register_listener(EventName::NEW_PASSWORD, [&](const EventArgs&) {
    calls.push_back("second");
    bus.trigger(EventName::STOP_WS);  // nested trigger finishes before we go on
    calls.push_back("after nested");
  });
  bus.register_listener(EventName::STOP_WS, [&](const EventArgs&) { calls.push_back("nested"); });
  bus.trigger(EventName::NEW_PASSWORD);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "nested", "after nested", "added"}));
}

TEST(EventManager, TriggersFromSeveralThreadsWhileRegistering) {
  EventManager bus;
  std::atomic<int> count{0};
  bus.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [&](const EventArgs&) { ++count; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) bus.trigger(EventName::DAV_DOWNLOAD_PROGRESS);
    });
  }
  std::thread registering([&] {
    for (int i = 0; i < 100; ++i) bus.register_listener(EventName::MQTT_STOP, [](const EventArgs&) {});
  });
  for (auto& th : threads) th.join();
  registering.join();
  // Four threads of 500 triggers give 4 x 500 = 2000; count is atomic because the one listener
  // runs on all of them. The joins come first, so no trigger still uses the bus when the totals
  // are read.
  EXPECT_EQ(count.load(), 2000);
  EXPECT_EQ(bus.listener_count(EventName::MQTT_STOP), 100u);
}
