#include "core/ThreadPriority.h"

#include <algorithm>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quillon {

void run_this_thread_below_others(int steps) {
#if defined(__linux__)
  thread_local bool lowered = false;
  if (lowered || steps <= 0) return;
  lowered = true;
  // With the process id, the main thread's nice value: the base, whatever
  // this thread's own already is.
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (base == -1 && errno != 0) return;
  constexpr int kLowest = 19;
  // A lower priority is always allowed; a failure leaves the thread as it was.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(base + steps, kLowest));
#else
  (void)steps;
#endif
}

}  // namespace quillon
