// Work deferred until the reply of the request being served has gone out.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/AfterReply.h"

namespace quillon {
namespace {

TEST(AfterReply, RunsAtOnceWithoutAScopeAndWaitsInsideOne) {
  std::string trace;
  after_reply([&] { trace += "a"; });
  EXPECT_EQ(trace, "a");
  {
    AfterReplyScope scope;
    after_reply([&] { trace += "b"; });
    after_reply([&] { trace += "c"; });
    EXPECT_EQ(trace, "a");  // the reply has not gone out yet
    auto work = scope.take();
    EXPECT_EQ(work.size(), 2u);
    run_deferred(std::move(work));
    EXPECT_EQ(trace, "abc");
    EXPECT_TRUE(scope.take().empty());
  }
}

TEST(AfterReply, TheInnermostScopeCollectsAndLeftoversRunAtItsEnd) {
  std::string trace;
  {
    AfterReplyScope outer;
    {
      AfterReplyScope inner;
      after_reply([&] { trace += "i"; });
    }
    EXPECT_EQ(trace, "i");  // the inner scope ended without a take
    after_reply([&] { trace += "o"; });
    EXPECT_EQ(trace, "i");
  }
  EXPECT_EQ(trace, "io");
}

TEST(AfterReply, AScopeBelongsToItsOwnThread) {
  AfterReplyScope scope;
  bool ran = false;
  std::thread([&] { after_reply([&] { ran = true; }); }).join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(scope.take().empty());
}

}  // namespace
}  // namespace quillon
