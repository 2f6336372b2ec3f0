// Ending an owned thread: joined from elsewhere, let go on itself, so an
// object whose last owner is its own thread can still be destroyed.
#include "core/ThreadJoin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/TestSupport.h"

namespace quillon {
namespace {

// Holds its worker; the destructor ends it with the helper under test.
template <class Thread>
struct Owner {
  Thread worker;
  std::atomic<bool>* destroyed;
  ~Owner() {
    join_unless_self(worker);
    destroyed->store(true);
  }
};

template <class Thread>
void check_joined_from_another_thread() {
  std::atomic<bool> ran{false};
  Thread worker([&] { ran.store(true); });
  join_unless_self(worker);
  EXPECT_TRUE(ran.load());  // joined: its work is done
  EXPECT_FALSE(worker.joinable());
  join_unless_self(worker);  // a second end is harmless
}

template <class Thread>
void check_let_go_on_itself() {
  std::atomic<bool> destroyed{false};
  std::mutex m;
  std::condition_variable go;
  bool handed = false;
  auto owner = std::make_shared<Owner<Thread>>();
  owner->destroyed = &destroyed;
  std::shared_ptr<Owner<Thread>> handoff = owner;  // the worker takes this one
  owner->worker = Thread([&] {
    std::shared_ptr<Owner<Thread>> last;
    {
      std::unique_lock lock(m);
      go.wait(lock, [&] { return handed; });
      last = std::move(handoff);
    }
    last.reset();  // the last owner ends on the worker itself
  });
  owner.reset();
  {
    std::lock_guard lock(m);
    handed = true;
  }
  go.notify_all();
  EXPECT_TRUE(test::eventually([&] { return destroyed.load(); }));
}

TEST(JoinUnlessSelf, JoinsFromAnotherThread) {
  check_joined_from_another_thread<std::thread>();
  check_joined_from_another_thread<std::jthread>();
}

TEST(JoinUnlessSelf, LetsGoWhenTheLastOwnerIsTheThreadItself) {
  check_let_go_on_itself<std::thread>();
  check_let_go_on_itself<std::jthread>();
}

}  // namespace
}  // namespace quillon
