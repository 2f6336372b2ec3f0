#pragma once
// The allocator's heaps: glibc gives each thread that allocates at once with
// another a heap of its own, up to eight per core, and a heap keeps what its
// thread last built (an hour-long reply, a record). With one thread per
// connection and per instrument that is memory no one uses. Four heaps per
// core the process may run on serve small requests as fast (no more threads
// than cores allocate at the same moment, and few meet on one heap), while an
// hour-long reply in flight costs about its own size.
#include <cstddef>
#include <functional>
#include <string>

namespace quillon {

// How many heaps: MALLOC_ARENA_MAX when set (the user's choice stands),
// otherwise four per core the process may run on; 0 leaves the allocator as
// it is.
std::size_t allocator_arena_limit(const std::function<std::string(const std::string&)>& environment,
                                  std::size_t usable_cores);

// The cores this process may run on (its affinity), at least 1.
std::size_t usable_cores();

// Sets the limit above; call before the first thread starts.
void limit_allocator_arenas(const std::function<std::string(const std::string&)>& environment);

}  // namespace quillon
