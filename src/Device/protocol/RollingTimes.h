#pragma once
// Reading the rolling-time lengths out of an instrument's reply.
#include <string>
#include <vector>

namespace quillon {

// The last two comma pieces of the reply (its closing ";" dropped), each read
// as a whole number from its fourth character on. Empty when that fails.
std::vector<long long> rolling_times_from_reply(const std::string& reply);
// The same pieces read whole, a trailing "m" meaning minutes. Empty when that fails.
std::vector<long long> rolling_times_with_units(const std::string& reply);

}  // namespace quillon
