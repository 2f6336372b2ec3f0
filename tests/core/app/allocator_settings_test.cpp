// How the gateway sets the allocator: four heaps per usable core and fixed
// bounds of the heap tops, each left to the user where the user set it.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>

#include <map>

#include "core/app/AllocatorSettings.h"

namespace quillon {
namespace {

TEST(AllocatorSettings, TheHeapLimitFollowsTheUsableCoresUnlessTheUserSetOne) {
  struct Case {
    const char* name;
    const char* variable;  // null: not set
    std::size_t cores;
    std::size_t limit;  // 0: the allocator is left as it is
  };
  // Four heaps per core give 4 for one core and 16 for four. A limit set by the user yields 0
  // whatever the number of cores.
  const Case cases[] = {
      {"one core", nullptr, 1, 4},
      {"four cores", nullptr, 4, 16},
      {"the user's limit stands", "3", 4, 0},
      {"an empty variable is no choice", "", 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A variable that is not set reads as an empty text, so the code under test cannot tell the
    // two apart and treats them alike.
    const auto environment = [&](const std::string& name) -> std::string {
      return name == "MALLOC_ARENA_MAX" && c.variable ? c.variable : "";
    };
    EXPECT_EQ(allocator_arena_limit(environment, c.cores), c.limit);
  }
}

TEST(AllocatorSettings, UsableCoresAreTheAffinityNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&before)));
  // The first core is looked up rather than assumed to be 0, because the process may be barred
  // from core 0. A running process has at least one core, so the loop ends.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The value is only stored here and checked after the old affinity is back, so a wrong count
  // cannot leave later tests pinned to one core.
  const std::size_t pinned = usable_cores();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

TEST(AllocatorSettings, HeapTopBoundsAreSetUnlessTheUserSetThem) {
  // These are the bounds expected when the user set nothing. The lists are compared as vectors, so
  // the order trim, pad, mapping counts as well.
  const AllocatorBound trim{M_TRIM_THRESHOLD, 16 * 1024}, pad{M_TOP_PAD, 0}, mapping{M_MMAP_THRESHOLD, 128 * 1024};
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<AllocatorBound> bounds;
  };
  // Each bound is dropped on its own when its variable or its tunable is set. GLIBC_TUNABLES is a
  // list separated by colons in which only a whole name counts: top_pad_x does not stand for
  // top_pad, but trim_threshold without a value does name that bound.
  const Case cases[] = {
      {"nothing set", {}, {trim, pad, mapping}},
      {"the user's trim threshold stands", {{"MALLOC_TRIM_THRESHOLD_", "1048576"}}, {pad, mapping}},
      {"the user's mapping threshold stands", {{"MALLOC_MMAP_THRESHOLD_", "65536"}}, {trim, pad}},
      {"an empty variable is no choice", {{"MALLOC_TOP_PAD_", ""}}, {trim, pad, mapping}},
      {"tunables name the top pad", {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.top_pad=4096"}},
       {trim, mapping}},
      {"tunables name all three",
       {{"GLIBC_TUNABLES",
         "glibc.malloc.mmap_threshold=1:glibc.malloc.trim_threshold=2:glibc.malloc.top_pad=3"}},
       {}},
      {"other tunables only", {{"GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.top_pad_x=1"}},
       {trim, pad, mapping}},
      {"a tunable without a value still names it", {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold"}}, {pad, mapping}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto environment = [&](const std::string& name) -> std::string {
      const auto it = c.environment.find(name);
      return it == c.environment.end() ? "" : it->second;
    };
    EXPECT_EQ(heap_top_bounds(environment), c.bounds);
  }
}

}  // namespace
}  // namespace quillon
