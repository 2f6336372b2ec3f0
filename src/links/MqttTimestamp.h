#pragma once
// The "timestamp" of a published reply: local wall-clock time as
// "YYYY-mm-ddTHH:MM:SS.mmm", the milliseconds cut (not rounded), no zone.
#include <chrono>
#include <string>

namespace quillon {

std::string mqtt_timestamp(std::chrono::system_clock::time_point when);

}  // namespace quillon
