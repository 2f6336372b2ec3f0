#pragma once
// A signal handler may only set flags and write to a descriptor. It wakes
// this counter after setting its flag, so a loop that sleeps polling it looks
// at the flags at once instead of waking every so often to check them.
#include "core/WakeCounter.h"

namespace quillon {

// The process's counter; made on the first call, which must come before any
// handler that wakes it is installed.
const WakeCounter& signal_wake();
// Safe in a signal handler: does nothing before the counter is made.
void wake_from_signal() noexcept;

}  // namespace quillon
