#pragma once
// Scheduling priority of threads that serve bulk requests. A crowd of HTTP
// callers keeps every core busy on their connection threads; run at a lower
// priority than the channel timers and workers (which keep the process's
// own), those threads take what the timely work leaves and never delay a
// push.

namespace quillon {

// Nice steps below the process's own for HTTP connection threads (API and
// web front). On Linux a thread's nice value is its own; the kernel then
// gives a waking normal thread the core almost at once, and the connection
// threads about a tenth of a core's time each beside one that is busy.
inline constexpr int kRequestThreadNiceSteps = 10;

// Sets the calling thread `steps` nice steps below the process's main
// thread (at most to the lowest priority), once per thread: later calls on
// the same thread do nothing. Where this is not supported, it does nothing.
// Threads this thread starts inherit its priority.
void run_this_thread_below_others(int steps);

}  // namespace quillon
