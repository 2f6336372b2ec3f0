/*
 * Supplies Unix time with its fraction from the system clock.
 */
#include "Measurement/HistoryClock.h"

#include <chrono>

namespace quillon {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillon
