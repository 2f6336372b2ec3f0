// Jobs on reused threads: a thread whose job has ended takes the next job,
// releases what the last one held, and ends after its wait or at close; no
// more than the given number wait at once.
#include "core/ReusedThreads.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Eventually.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
constexpr std::size_t kStack = 256u << 10;
// Long enough that no waiting thread ends on its own during a test.
constexpr milliseconds kLongWait = std::chrono::hours(1);

bool thread_exists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Runs one job that reports its thread and waits for it.
pid_t tid_of_a_job(ReusedThreads& threads, std::function<void()> also = {}) {
  std::promise<pid_t> seen;
  threads.run([&seen, also] {
    seen.set_value(gettid());
    if (also) also();
  });
  auto answer = seen.get_future();
  EXPECT_EQ(answer.wait_for(test::kWaitLimit), std::future_status::ready);
  return answer.get();
}

TEST(ReusedThreads, TheNextJobRunsOnTheThreadOfAnEndedOne) {
  auto threads = ReusedThreads::create(kStack, 4, kLongWait);
  const pid_t first = tid_of_a_job(*threads);
  ASSERT_TRUE(test::eventually([&] { return threads->waitingThreads() == 1; }));
  EXPECT_EQ(tid_of_a_job(*threads), first);
  ASSERT_TRUE(test::eventually([&] { return threads->waitingThreads() == 1; }));
  // Even after a job that failed.
  EXPECT_EQ(tid_of_a_job(*threads, [] { throw std::runtime_error("bad job"); }), first);
  ASSERT_TRUE(test::eventually([&] { return threads->waitingThreads() == 1; }));
  EXPECT_EQ(tid_of_a_job(*threads), first);
  threads->close();
}

TEST(ReusedThreads, WhatAJobHoldsIsReleasedWhenItEnds) {
  auto threads = ReusedThreads::create(kStack, 4, kLongWait);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  threads->run([held = std::move(held)] {});
  EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(test::eventually([&] { return threads->waitingThreads() == 1; }));
  threads->close();
}

TEST(ReusedThreads, NoMoreThanTheBoundWait) {
  auto threads = ReusedThreads::create(kStack, 2, kLongWait);
  constexpr int kJobs = 5;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::vector<std::future<pid_t>> tids;
  std::vector<std::promise<pid_t>> seen(kJobs);
  for (auto& s : seen) {
    tids.push_back(s.get_future());
    threads->run([&s, released] {
      s.set_value(gettid());
      released.wait();
    });
  }
  std::vector<pid_t> all;
  for (auto& t : tids) all.push_back(t.get());
  EXPECT_EQ(threads->waitingThreads(), 0u);
  go.set_value();
  ASSERT_TRUE(test::eventually([&] { return threads->waitingThreads() == 2; }));
  // The three that found no place ended.
  EXPECT_TRUE(test::eventually([&] {
    int alive = 0;
    for (pid_t tid : all) alive += thread_exists(tid) ? 1 : 0;
    return alive == 2;
  }));
  EXPECT_EQ(threads->waitingThreads(), 2u);
  threads->close();
}

TEST(ReusedThreads, AWaitingThreadEndsAfterItsWait) {
  auto threads = ReusedThreads::create(kStack, 4, milliseconds(20));
  const pid_t tid = tid_of_a_job(*threads);
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(tid); }));
  EXPECT_EQ(threads->waitingThreads(), 0u);
  // A later job gets a thread of its own.
  const pid_t next = tid_of_a_job(*threads);
  EXPECT_NE(next, tid);
  threads->close();
}

TEST(ReusedThreads, CloseEndsTheWaitingThreadsAndLaterJobsStillRun) {
  auto threads = ReusedThreads::create(kStack, 4, kLongWait);
  const pid_t tid = tid_of_a_job(*threads);
  ASSERT_TRUE(test::eventually([&] { return threads->waitingThreads() == 1; }));
  threads->close();
  EXPECT_EQ(threads->waitingThreads(), 0u);
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(tid); }));
  const pid_t later = tid_of_a_job(*threads);
  EXPECT_NE(later, tid);
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(later); }));
  EXPECT_EQ(threads->waitingThreads(), 0u);
}

TEST(ReusedThreads, AStackTooSmallIsRefusedAndNothingRuns) {
  auto threads = ReusedThreads::create(1, 4, kLongWait);
  bool ran = false;
  EXPECT_THROW(threads->run([&ran] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillon
