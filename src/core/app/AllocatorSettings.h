#pragma once
// How the allocator holds memory, set before any thread starts.
//
// Heaps: glibc gives each thread that allocates at once with another a heap of
// its own, up to eight per core, and a heap keeps what its thread last built
// (an hour-long reply, a record). With one thread per connection and per
// instrument that is memory no one uses. Four heaps per core the process may
// run on serve small requests as fast (no more threads than cores allocate at
// the same moment, and few meet on one heap), while an hour-long reply in
// flight costs about its own size.
//
// Heap tops: by default the free top of a heap goes back to the system only
// beyond 128 KiB, a bound that grows to twice the largest mapped block freed
// so far (up to 64 MiB), so after one long reply every heap keeps its top.
// Fixed bounds give a heap's top back once it passes 16 KiB (glibc looks at
// a top when a free leaves 64 KiB or more), so more of what instruments used
// goes back when they leave.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

using EnvironmentLookup = std::function<std::string(const std::string&)>;

// How many heaps: MALLOC_ARENA_MAX when set (the user's choice stands),
// otherwise four per core the process may run on; 0 leaves the allocator as
// it is.
std::size_t allocator_arena_limit(const EnvironmentLookup& environment, std::size_t usable_cores);

// The cores this process may run on (its affinity), at least 1.
std::size_t usable_cores();

// One bound of the heap tops: the `mallopt` parameter and its value.
struct AllocatorBound {
  int parameter;
  int value;
  bool operator==(const AllocatorBound&) const = default;
};

// The trim threshold (16 KiB), the top pad (none) and the mapping threshold
// (128 KiB, glibc's start value, kept from growing), each left out when the
// user set it (its MALLOC_*_ variable or its GLIBC_TUNABLES entry).
std::vector<AllocatorBound> heap_top_bounds(const EnvironmentLookup& environment);

// Sets the heap limit and the bounds above; call before the first thread starts.
void apply_allocator_settings(const EnvironmentLookup& environment);

}  // namespace quillon
