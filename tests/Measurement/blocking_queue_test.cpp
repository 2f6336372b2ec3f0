// The queue between the polling threads and the live-value and history
// threads: order, batches and the end of a gather on close.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Measurement/BlockingQueue.h"

using quillon::BlockingQueue;
using namespace std::chrono_literals;

TEST(BlockingQueue, TakeAllHandsOnEveryWaitingItemInOrder) {
  BlockingQueue<int> q;
  q.put(1);
  q.put_all({2, 3});
  q.put_all({});
  q.put(4);
  EXPECT_EQ(q.size(), 4u);
  // Waiting items come at once, even with a gather that would outlast the test.
  q.close();
  EXPECT_EQ(q.take_all(std::chrono::hours(1)), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(q.take_all(std::chrono::hours(1)).empty());
  EXPECT_FALSE(q.take());
}

TEST(BlockingQueue, CloseEndsAGatherWithWhatCame) {
  BlockingQueue<int> q;
  auto taken = std::async(std::launch::async, [&] { return q.take_all(std::chrono::hours(1)); });
  q.put(7);
  q.put(8);
  q.close();
  EXPECT_EQ(taken.get(), (std::vector<int>{7, 8}));
}

// Puts into a queue that already holds items do not wake the consumer
// again; the one woken by the first put still takes them all, one by one.
TEST(BlockingQueue, EveryItemReachesAConsumerWokenOnceForMany) {
  BlockingQueue<int> q;
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto item = q.take()) got.push_back(*item);
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) q.put(p * 1000 + i);
    });
  }
  for (auto& t : producers) t.join();
  q.close();
  consumer.join();
  ASSERT_EQ(got.size(), 4000u);
  std::vector<int> last(4, -1);
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);  // each producer's items in order
    last[v / 1000] = v % 1000;
  }
}

// A consumer taking one at a time while puts go on: the taken front is
// dropped along the way, and what waits keeps its order and its count.
TEST(BlockingQueue, TakesInterleavedWithPutsKeepOrderAndCount) {
  BlockingQueue<int> q;
  for (int i = 0; i < 10; ++i) q.put(i);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q.take(), i);
  EXPECT_EQ(q.size(), 4u);
  q.put_all({10, 11, 12});
  EXPECT_EQ(q.take(), 6);
  std::vector<int> rest{99};  // emptied before the items come in
  q.take_all(0ms, rest);
  EXPECT_EQ(rest, (std::vector<int>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(q.size(), 0u);
  q.put(13);
  EXPECT_EQ(q.take(), 13);
}
