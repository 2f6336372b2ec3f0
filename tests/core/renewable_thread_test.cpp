// A renewable worker: asked to renew, it hands its loop to a fresh thread at
// its next safe point; the old thread has ended before the fresh one goes on,
// and once the owner joins, no renewal starts.
#include "core/RenewableThread.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/Eventually.h"

namespace quillon {
namespace {

bool thread_exists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// A loop that does one pass per tick the test gives it and notes the thread of each.
class TickedLoop {
 public:
  ~TickedLoop() { stop(); }

  void start() { thread_.start(); }
  RenewableThread& thread() { return thread_; }

  // Gives one tick and waits until its pass is done; the pass's thread.
  pid_t tick() {
    std::unique_lock lock(mutex_);
    const std::size_t wanted = ++ticks_;
    changed_.notify_all();
    EXPECT_TRUE(changed_.wait_for(lock, test::kWaitLimit, [&] { return passes_.size() >= wanted; }));
    return passes_.size() >= wanted ? passes_[wanted - 1] : 0;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  std::size_t passes() {
    std::lock_guard lock(mutex_);
    return passes_.size();
  }

 private:
  // A pass counts as done once it is past its safe point, so a renewal asked
  // for after tick() returned is taken at the end of the next pass, never
  // the one just given. A successor runs only after this thread has ended,
  // so it never sees a pass half noted.
  void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || ticks_ > passes_.size(); });
        if (stopping_) return;
      }
      const pid_t self = gettid();
      const bool renewed = thread_.renewed_here();
      {
        std::lock_guard lock(mutex_);
        passes_.push_back(self);
      }
      changed_.notify_all();
      if (renewed) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t ticks_ = 0;
  std::vector<pid_t> passes_;
  bool stopping_ = false;
  RenewableThread thread_{[this] { run(); }};
};

TEST(RenewableThread, ARenewedLoopGoesOnOnAFreshThreadOnceTheOldOneHasEnded) {
  TickedLoop loop;
  loop.start();
  const pid_t first = loop.tick();
  EXPECT_EQ(loop.tick(), first);  // no renewal asked for: the same thread
  loop.thread().request_renewal();
  // The worker renews at the end of its next pass, which it still makes itself.
  EXPECT_EQ(loop.tick(), first);
  const pid_t fresh = loop.tick();
  EXPECT_NE(fresh, first);
  // Joined by its successor; the kernel lets its task go a moment later.
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(first); }));
  EXPECT_EQ(loop.tick(), fresh);  // once renewed, it stays until asked again
  EXPECT_EQ(loop.passes(), 5u);
  loop.stop();
  EXPECT_TRUE(test::eventually([&] { return !thread_exists(fresh); }));
}

TEST(RenewableThread, NoRenewalStartsOnceTheOwnerJoins) {
  TickedLoop loop;
  loop.start();
  loop.tick();
  loop.stop();
  loop.thread().request_renewal();
  EXPECT_FALSE(loop.thread().renewed_here());
}

TEST(RenewableThread, ANeverStartedThreadJoinsAtOnce) {
  RenewableThread thread([] {});
  thread.request_renewal();
  thread.join();
  EXPECT_FALSE(thread.renewed_here());
}

TEST(RenewableThread, TheFirstRunMayDoMoreThanTheWorkThatIsPassedOn) {
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](const char* what) {
    std::lock_guard lock(mutex);
    ran.push_back(what);
  };
  RenewableThread thread([&] { note("work"); });
  thread.start([&] {
    note("first");
    thread.request_renewal();
    ASSERT_TRUE(thread.renewed_here());
  });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 2;
  }));
  thread.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "work"}));
}

}  // namespace
}  // namespace quillon
