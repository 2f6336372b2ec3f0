#pragma once
// Local date-time texts of the store: completion times with six fraction
// digits, sync times without a zero fraction.
#include <chrono>
#include <functional>
#include <string>

namespace quillon {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "2024-03-05 14:07:09.000123" in the host's local time.
std::string completion_time_text(std::chrono::system_clock::time_point t);
// As above, but "2024-03-05 14:07:09" when the fraction is zero.
std::string sync_time_text(std::chrono::system_clock::time_point t);

}  // namespace quillon
