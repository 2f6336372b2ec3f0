#include "core/SignalWake.h"

#include <atomic>

namespace quillon {
namespace {

// Never destroyed: a handler may run while the process ends.
std::atomic<const WakeCounter*> g_signal_wake{nullptr};

}  // namespace

const WakeCounter& signal_wake() {
  const WakeCounter* counter = g_signal_wake.load();
  if (counter) return *counter;
  const auto* made = new WakeCounter;
  if (g_signal_wake.compare_exchange_strong(counter, made)) return *made;
  delete made;  // another thread made it first
  return *counter;
}

void wake_from_signal() noexcept {
  if (const WakeCounter* counter = g_signal_wake.load()) counter->notify();
}

}  // namespace quillon
