// How many allocator heaps the gateway allows: the user's MALLOC_ARENA_MAX
// stands, otherwise four per core the process may run on.
#include <gtest/gtest.h>

#include <sched.h>


#include "core/app/AllocatorArenas.h"

namespace quillon {
namespace {

TEST(AllocatorArenas, TheLimitFollowsTheUsableCoresUnlessTheUserSetOne) {
  struct Case {
    const char* name;
    const char* variable;  // null: not set
    std::size_t cores;
    std::size_t limit;  // 0: the allocator is left as it is
  };
  const Case cases[] = {
      {"one core", nullptr, 1, 4},
      {"four cores", nullptr, 4, 16},
      {"the user's limit stands", "3", 4, 0},
      {"an empty variable is no choice", "", 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto environment = [&](const std::string& name) -> std::string {
      return name == "MALLOC_ARENA_MAX" && c.variable ? c.variable : "";
    };
    EXPECT_EQ(allocator_arena_limit(environment, c.cores), c.limit);
  }
}

TEST(AllocatorArenas, UsableCoresAreTheAffinityNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = usable_cores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace quillon
