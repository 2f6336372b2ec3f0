#pragma once
// Long reply texts are written into buffers kept from one reply to the next.
// Clients that ask for an hour of history again and again then hold one
// reply's worth of memory per reply in flight; a buffer made and freed for
// each reply leaves the allocator's per-thread heaps holding about two, as
// the small allocations of the next request settle where the last buffer
// was, and as many as there are connection threads.
#include <cstddef>
#include <string>

namespace quillon {

// Only buffers of this room or more are kept, none longer than the next
// bound, and no more room than the last in all.
inline constexpr std::size_t kKeptReplyBufferLeast = std::size_t{64} << 10;
inline constexpr std::size_t kKeptReplyBufferMost = std::size_t{4} << 20;
inline constexpr std::size_t kKeptReplyBuffersTotal = std::size_t{64} << 20;

// An empty text, with the room of a buffer given back earlier when one is kept.
std::string take_reply_buffer();
// Keeps `buffer`'s room for a later reply, within the bounds above.
void give_back_reply_buffer(std::string buffer);
// Room kept now, for tests and diagnostics.
std::size_t kept_reply_buffer_bytes();

}  // namespace quillon
