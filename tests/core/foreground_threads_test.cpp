/*
 * Checks that wait_all blocks until the bodies have ended, using three held at a condition
 * variable and one that throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/ForegroundThreads.h"

TEST(ForegroundThreads, WaitAllReturnsOnlyAfterEveryThreadEnded) {
  quillon::ForegroundThreads threads;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    threads.start([&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return release; });
      ++finished;
    });
  }
  threads.start([] { throw std::runtime_error("a failing body is counted out too"); });
  // Three bodies are held until release is set; the throwing one may be gone already, so 3 is the
  // least.
  EXPECT_GE(threads.running(), 3u);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  threads.wait_all();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(threads.running(), 0u);
}
