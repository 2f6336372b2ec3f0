// The serialising path of a service's changes: one change at a time, the
// last saved state wins, callers are held at most the bound, and a change
// that asks again from its own thread does not wait for itself.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ServiceControl.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A service whose "setting" the test changes and whose apply records what
// it brought the service to, noting any two applies that overlapped.
struct RecordingService {
  std::atomic<int> setting{0};
  std::atomic<int> applied{-1};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void apply() {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    applied = setting.load();
    inside.fetch_sub(1);
  }
};

// An apply that holds until the test opens the gate.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void pass() {
    ++entered;
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(ServiceControl, ConcurrentChangesEndInTheLastSavedStateOneAtATime) {
  RecordingService service;
  ServiceControl control("test service", [&] { service.apply(); }, 30s);
  std::atomic<int> next{0};
  std::mutex saving;  // stands for the configuration's write lock
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        {
          std::lock_guard lock(saving);
          service.setting = ++next;
        }
        EXPECT_TRUE(control.request());
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_FALSE(service.overlapped.load());
  EXPECT_EQ(service.applied.load(), service.setting.load());
  EXPECT_EQ(control.asked(), 200u);
  EXPECT_LE(control.carried_out(), 200u);
}

TEST(ServiceControl, RequestsDuringAChangeFoldIntoOneMore) {
  Gate gate;
  std::atomic<int> runs{0};
  ServiceControl control("test service", [&] {
    ++runs;
    if (runs == 1) gate.pass();
  }, 30s);
  control.request_async();
  ASSERT_TRUE(test::eventually([&] { return gate.entered.load() == 1; }));
  for (int i = 0; i < 10; ++i) control.request_async();
  gate.release();
  EXPECT_TRUE(control.request());  // a change that began after this ask
  EXPECT_LE(runs.load(), 3);
  EXPECT_GE(runs.load(), 2);
}

TEST(ServiceControl, ACallerIsHeldAtMostTheBoundWhileAChangeHangs) {
  Gate gate;
  test::FakeClock clock;
  ServiceControl control("test service", [&] { gate.pass(); }, 3s, clock.handle());
  const double before = clock.steady();
  EXPECT_FALSE(control.request());  // the bound passed on the fake clock
  EXPECT_GE(clock.steady() - before, 3.0);
  gate.release();
  EXPECT_TRUE(test::eventually([&] { return control.carried_out() >= 1; }));
}

TEST(ServiceControl, AChangeThatAsksAgainFromItsOwnThreadDoesNotWaitForItself) {
  std::atomic<int> runs{0};
  ServiceControl* self = nullptr;
  ServiceControl control("test service", [&] {
    if (++runs == 1) {
      EXPECT_FALSE(self->request());  // returns at once, only asks
    }
  }, 30s);
  self = &control;
  EXPECT_TRUE(control.request());
  EXPECT_TRUE(test::eventually([&] { return runs.load() == 2; }));
}

TEST(ServiceControl, CloseWaitsForTheChangeInProgressAndEndsLaterRequests) {
  Gate gate;
  std::atomic<bool> finished{false};
  auto control = std::make_unique<ServiceControl>("test service", [&] {
    gate.pass();
    finished = true;
  }, 30s);
  control->request_async();
  ASSERT_TRUE(test::eventually([&] { return gate.entered.load() == 1; }));
  std::thread closer([&] { control->close(); });
  gate.release();
  closer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(control->request());
  EXPECT_EQ(control->carried_out(), 1u);
}

TEST(ServiceControl, ANewerAskCutsTheRunningChangeShortAndAnIdleControlIsNotInterrupted) {
  Gate gate;
  std::atomic<bool> hold{false};
  std::atomic<int> interrupts{0};
  std::atomic<int> runs{0};
  ServiceControl control("test service", [&] {
    ++runs;
    if (hold.exchange(false)) gate.pass();
  }, 30s, nullptr, [&] {
    ++interrupts;
    gate.release();  // the running change stops waiting
  });
  EXPECT_TRUE(control.request());  // nothing ran when it asked
  EXPECT_EQ(interrupts.load(), 0);
  hold = true;
  control.request_async();
  ASSERT_TRUE(test::eventually([&] { return gate.entered.load() == 1; }));
  EXPECT_TRUE(control.request());  // cut the held change short, then ran its own
  EXPECT_EQ(interrupts.load(), 1);
  EXPECT_EQ(runs.load(), 3);
}

TEST(ServiceControl, AFailingChangeIsLoggedAndTheNextOneRuns) {
  std::atomic<int> runs{0};
  ServiceControl control("test service", [&] {
    if (++runs == 1) throw std::runtime_error("port gone");
  }, 30s);
  EXPECT_TRUE(control.request());
  EXPECT_TRUE(control.request());
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace quillon
