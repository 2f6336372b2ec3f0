// A detached thread with a chosen stack: the body runs on a stack of that
// size and owns what it captured; a size the system refuses is an error.
#include "core/DetachedThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <memory>
#include <system_error>

#include "support/Eventually.h"

namespace quillon {
namespace {

std::size_t own_stack_size() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(DetachedThread, RunsOnAStackOfTheChosenSize) {
  for (std::size_t size : {std::size_t{256} << 10, std::size_t{512} << 10, std::size_t{2} << 20}) {
    std::promise<std::size_t> seen;
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    start_detached_thread(size, [&seen, captured = std::move(captured)] { seen.set_value(own_stack_size()); });
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), size);
    // The body, with what it holds, goes with the thread.
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
  }
}

TEST(DetachedThread, AStackTooSmallIsRefusedAndNothingRuns) {
  bool ran = false;
  EXPECT_THROW(start_detached_thread(1, [&ran] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quillon
