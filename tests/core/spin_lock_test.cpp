// The spin lock keeps its holders apart, also when they crowd in.
#include "core/SpinLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quillon {
namespace {

TEST(SpinLock, HoldersNeverOverlap) {
  SpinLock lock;
  long long total = 0;  // guarded by lock
  int inside = 0;       // guarded by lock
  int overlaps = 0;     // guarded by lock
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard hold(lock);
        overlaps += inside++ != 0;
        ++total;
        --inside;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, static_cast<long long>(kThreads) * kRounds);
  EXPECT_EQ(overlaps, 0);
}

TEST(SpinLock, TryLockFailsWhileHeld) {
  SpinLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  std::thread([&] {
    other = lock.try_lock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace quillon
