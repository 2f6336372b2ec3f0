/*
 * Turns the environment and the CPU affinity into a few mallopt calls: a cap on the number of
 * heaps, then bounds on the free top of a heap. The functions that choose values only compute
 * them; apply_allocator_settings alone changes the process. A choice the user made through the
 * environment is skipped rather than overridden.
 */
#include "core/app/AllocatorSettings.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <string_view>

#include "core/TextFields.h"

namespace quillon {
namespace {

// Whether GLIBC_TUNABLES ("name=value:name=value") names `tunable`.
bool tunables_name(std::string_view tunables, std::string_view tunable) {
  const auto entries = split_field_views(tunables, ':');
  // Names are compared whole: "glibc.malloc.top_pad=0" matches glibc.malloc.top_pad, a longer name
  // with that start does not.
  return std::any_of(entries.begin(), entries.end(),
                     [&](std::string_view entry) { return entry.substr(0, entry.find('=')) == tunable; });
}

}  // namespace

std::size_t allocator_arena_limit(const EnvironmentLookup& environment, std::size_t usable_cores) {
  // glibc reads the variable itself; setting the limit here would override it.
  if (!environment("MALLOC_ARENA_MAX").empty()) return 0;
  // Zero cores count as one, since a result of 0 would mean "leave the allocator alone"; 8 cores
  // give 32 heaps.
  return 4 * std::max<std::size_t>(1, usable_cores);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one core, which leads to the smallest limit, four heaps.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

std::vector<AllocatorBound> heap_top_bounds(const EnvironmentLookup& environment) {
  struct Bound {
    int parameter;
    int value;
    const char* variable;
    const char* tunable;
  };
  static constexpr Bound kBounds[] = {
      {M_TRIM_THRESHOLD, 16 * 1024, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"},
      {M_TOP_PAD, 0, "MALLOC_TOP_PAD_", "glibc.malloc.top_pad"},
      {M_MMAP_THRESHOLD, 128 * 1024, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"},
  };
  const std::string tunables = environment("GLIBC_TUNABLES");
  std::vector<AllocatorBound> bounds;
  for (const Bound& b : kBounds) {
    if (!environment(b.variable).empty() || tunables_name(tunables, b.tunable)) continue;
    bounds.push_back({b.parameter, b.value});
  }
  return bounds;
}

void apply_allocator_settings(const EnvironmentLookup& environment) {
  const std::size_t limit = allocator_arena_limit(environment, usable_cores());
  if (limit > 0) ::mallopt(M_ARENA_MAX, static_cast<int>(limit));
  for (const AllocatorBound& bound : heap_top_bounds(environment)) ::mallopt(bound.parameter, bound.value);
}

}  // namespace quillon
