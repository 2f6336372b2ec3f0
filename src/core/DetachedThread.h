#pragma once
// A detached thread with a stack of a chosen size. Short-lived threads with
// small stacks come from the C library's cache of freed stacks; the default
// 8 MiB ones overflow that cache when many run at once, so each start would
// map, protect and unmap a fresh stack.
#include <cstddef>
#include <functional>

namespace quillon {

// Throws std::system_error when the thread cannot start (as std::thread does).
void start_detached_thread(std::size_t stackBytes, std::function<void()> body);

}  // namespace quillon
