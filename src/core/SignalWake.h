#pragma once
// A signal handler may only set flags and write to a descriptor. It writes to
// this one after setting its flag, so a loop that sleeps polling it looks at
// the flags at once instead of waking every so often to check them.

namespace quillon {

// The descriptor to poll for reading; made on the first call, which must come
// before any handler that wakes it is installed. -1 if it cannot be made.
int signal_wake_fd();
// Safe in a signal handler.
void wake_from_signal() noexcept;
// Takes the wake-ups seen so far, so the next poll sleeps again.
void drain_signal_wake() noexcept;

}  // namespace quillon
