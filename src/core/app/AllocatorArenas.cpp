#include "core/app/AllocatorArenas.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>

namespace quillon {

std::size_t allocator_arena_limit(const std::function<std::string(const std::string&)>& environment,
                                  std::size_t usable_cores) {
  // glibc reads the variable itself; setting the limit here would override it.
  if (!environment("MALLOC_ARENA_MAX").empty()) return 0;
  return 4 * std::max<std::size_t>(1, usable_cores);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

void limit_allocator_arenas(const std::function<std::string(const std::string&)>& environment) {
  const std::size_t limit = allocator_arena_limit(environment, usable_cores());
  if (limit > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(limit));
}

}  // namespace quillon
