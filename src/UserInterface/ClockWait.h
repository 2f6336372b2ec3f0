#pragma once
// A coroutine's wait on a Clock: a steady timer on the caller's executor, or
// the clock's own wake-up when it runs on virtual time.
#include <boost/asio/awaitable.hpp>

#include "core/Clock.h"

namespace quillon {

// Waits `seconds` on the caller's executor; a wait of 0 or less still yields
// once. Returns false when the wait was cancelled.
boost::asio::awaitable<bool> wait_on(Clock& clock, double seconds);

}  // namespace quillon
