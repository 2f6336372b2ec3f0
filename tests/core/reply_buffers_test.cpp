/*
 * Checks the store of reply strings handed back for reuse: which ones it keeps, how it counts
 * their room and what a taker gets. The store is shared across threads and tests, so each test
 * measures from the count it finds at its start.
 */
#include "core/ReplyBuffers.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillon {
namespace {

// Half filled, so a taker can tell that the text was cleared while the room stayed.
std::string with_room(std::size_t room) {
  std::string text;
  text.reserve(room);
  text.assign(room / 2, 'r');
  return text;
}

TEST(ReplyBuffers, ARoomyBufferIsTakenAgainEmptyOnAnyThread) {
  const std::size_t before = kept_reply_buffer_bytes();
  give_back_reply_buffer(with_room(std::size_t{1} << 20));
  EXPECT_EQ(kept_reply_buffer_bytes(), before + (std::string(with_room(std::size_t{1} << 20)).capacity()));
  std::string taken;
  std::thread([&] { taken = take_reply_buffer(); }).join();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), std::size_t{1} << 20);
  EXPECT_EQ(kept_reply_buffer_bytes(), before);
}

TEST(ReplyBuffers, OnlyBuffersWithinTheBoundsAreKept) {
  const std::size_t before = kept_reply_buffer_bytes();
  give_back_reply_buffer(with_room(kKeptReplyBufferLeast / 2));
  give_back_reply_buffer(with_room(kKeptReplyBufferMost * 2));
  EXPECT_EQ(kept_reply_buffer_bytes(), before);
  // Never more room than the bound in all, however many come back.
  for (std::size_t i = 0; i < 2 * kKeptReplyBuffersTotal / kKeptReplyBufferMost; ++i) {
    // Offers twice what fits, so the total bound must turn some away.
    give_back_reply_buffer(with_room(kKeptReplyBufferMost));
  }
  EXPECT_LE(kept_reply_buffer_bytes(), kKeptReplyBuffersTotal);
  // The room left unused is at most one largest buffer.
  EXPECT_GT(kept_reply_buffer_bytes(), kKeptReplyBuffersTotal - kKeptReplyBufferMost - 1);
  while (kept_reply_buffer_bytes() > 0) take_reply_buffer();
  EXPECT_EQ(take_reply_buffer().capacity(), std::string().capacity());
}

}  // namespace
}  // namespace quillon
