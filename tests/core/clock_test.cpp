// The host clock's waits and the virtual time every test runs on: sleeps that
// move time, sleepers that wait for the test, a stop that cuts a wait short,
// and coroutine wake-ups in due order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/Clock.h"
#include "support/Eventually.h"
#include "support/FakeClock.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TEST(SystemClock, WallIsTheSystemClockOrTheGivenSource) {
  const double system = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(host_clock()->wall(), system, 5.0);
  SystemClock trusted([] { return 42.5; });
  EXPECT_EQ(trusted.wall(), 42.5);
  const double a = trusted.steady();
  EXPECT_GE(trusted.steady(), a);
}

TEST(SystemClock, AStopRequestCutsAWaitShort) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread stopper([&] {
    std::lock_guard lock(mutex);
    stop = true;
    cv.notify_all();
  });
  std::unique_lock lock(mutex);
  host_clock()->wait(lock, cv, 3600.0, [&] { return stop; });  // an hour unless woken
  EXPECT_TRUE(stop);
  lock.unlock();
  stopper.join();
}

TEST(FakeClock, SleepsMoveTimeAtOnceAndAreRecorded) {
  test::FakeClock clock(100.0);
  clock.sleep(2.5);
  clock.sleep(std::chrono::milliseconds(1500));
  clock.sleep(-1.0);  // takes no time
  EXPECT_EQ(clock.steady(), 104.0);
  EXPECT_EQ(clock.wall(), 104.0);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{2.5, 1.5, -1.0}));
  EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{2500ms, 1500ms, -1000ms}));  // as asked
}

TEST(FakeClock, WallAndSteadyMoveApartWhenSetApart) {
  test::FakeClock clock(1000.0, 1.0);
  clock.advance(10);
  EXPECT_EQ(clock.wall(), 1010.0);
  EXPECT_EQ(clock.steady(), 11.0);
  clock.set_wall(500.0);  // set back
  clock.advance_steady(5);
  EXPECT_EQ(clock.wall(), 500.0);
  EXPECT_EQ(clock.steady(), 16.0);
}

TEST(FakeClock, ABlockingSleeperWakesWhenTheTestMovesTimePastItsEnd) {
  test::FakeClock clock(0.0);
  clock.set_blocking(true);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.sleep(5.0);
    woke = true;
  });
  ASSERT_TRUE(clock.wake_next_sleeper());
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.steady(), 5.0);
}

TEST(FakeClock, ABlockingSleeperStaysBeforeItsEndAndLeavesOnStop) {
  test::FakeClock clock(0.0);
  clock.set_blocking(true);
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> left{false};
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    clock.wait(lock, cv, 10.0, [&] { return stop; });
    left = true;
  });
  ASSERT_TRUE(test::eventually([&] { return clock.sleeps().size() == 1; }));
  clock.advance(9.0);  // not yet its end
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 50ms, [&] { return left.load(); });
  }
  EXPECT_FALSE(left);
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(left);
}

TEST(FakeClock, CoroutineWakeUpsFireInDueOrderAndMoveTimeToTheirDue) {
  test::FakeClock clock(0.0);
  std::vector<int> fired;
  auto wake = [&](int id) {
    return [&fired, id] {
      fired.push_back(id);  // a real waker posts its resumption, which then reads the time
      return true;
    };
  };
  clock.wake_after(3.0, wake(3));
  clock.wake_after(1.0, wake(1));
  clock.wake_after(2.0, [] { return false; });  // its waiter is gone
  clock.wake_after(1.0, wake(11));              // same due time: in the order given
  ASSERT_TRUE(clock.fire_next(10.0));
  EXPECT_EQ(clock.steady(), 1.0);
  ASSERT_TRUE(clock.fire_next(10.0));
  EXPECT_EQ(clock.steady(), 1.0);
  EXPECT_FALSE(clock.fire_next(2.5));  // the gone one is skipped and time stays; the next is later
  EXPECT_EQ(clock.steady(), 1.0);
  clock.advance(5.0);
  EXPECT_EQ(fired, (std::vector<int>{1, 11, 3}));
  EXPECT_EQ(clock.steady(), 6.0);
  EXPECT_FALSE(clock.fire_next(100.0));
}

}  // namespace
}  // namespace quillon
