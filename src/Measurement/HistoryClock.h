#pragma once
// The clock the history runs on: seconds of Unix time with fraction.
// Injected so that tests can move time without waiting for it.
#include <functional>

namespace quillon {

using HistoryClock = std::function<double()>;

// The host's wall clock.
double wall_clock_seconds();

}  // namespace quillon
