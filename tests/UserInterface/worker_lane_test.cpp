// Lanes on the worker pool: each lane's work in order, one piece at a time,
// and a long queue on one lane never keeps the other lanes waiting for more
// than one of its pieces.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "UserInterface/WorkerPool.h"
#include "support/Eventually.h"

namespace quillon {
namespace {

namespace asio = boost::asio;

struct Trace {
  std::mutex mutex;
  std::vector<std::string> order;
  void add(std::string piece) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(piece));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

TEST(WorkerLane, ALongQueueGivesTheWorkerBackAfterEachPiece) {
  WorkerPool pool(1);
  auto busy = pool.make_lane();
  auto cheap = pool.make_lane();
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  Trace trace;
  // The only worker waits at the gate while both lanes queue up.
  busy->submit([gate, &trace] {
    gate.wait();
    trace.add("busy0");
  });
  for (int i = 1; i <= 5; ++i) busy->submit([i, &trace] { trace.add("busy" + std::to_string(i)); });
  cheap->submit([&trace] { trace.add("cheap0"); });
  cheap->submit([&trace] { trace.add("cheap1"); });
  open.set_value();
  ASSERT_TRUE(test::eventually([&] { return trace.get().size() == 8; }));
  const std::vector<std::string> expected = {"busy0", "cheap0", "busy1", "cheap1", "busy2", "busy3", "busy4", "busy5"};
  EXPECT_EQ(trace.get(), expected);
}

TEST(WorkerLane, PiecesOfOneLaneRunInOrderOneAtATime) {
  // The loop outlives the pool: a worker may still be inside its post of
  // the last completion when the loop's run ends.
  asio::io_context loop;
  WorkerPool pool(4);
  auto lane = pool.make_lane();
  std::atomic<int> running{0}, most{0};
  std::vector<int> seen;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          co_await WorkerPool::run_in(lane, [&, i] {
            const int now = ++running;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            seen.push_back(i);  // one piece at a time: no lock needed
            --running;
          });
        },
        asio::detached);
  }
  loop.run();
  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

TEST(WorkerLane, AFailingPieceReachesItsCallerAndTheLaneGoesOn) {
  // The loop outlives the pool: a worker may still be inside its post of
  // the last completion when the loop's run ends.
  asio::io_context loop;
  WorkerPool pool(2);
  auto lane = pool.make_lane();
  std::string outcome;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await WorkerPool::run_in(lane, []() -> int { throw std::runtime_error("broken"); });
        } catch (const std::runtime_error& e) {
          outcome = e.what();
        }
        outcome += "," + std::to_string(co_await WorkerPool::run_in(lane, [] { return 7; }));
      },
      asio::detached);
  loop.run();
  EXPECT_EQ(outcome, "broken,7");
}

}  // namespace
}  // namespace quillon
