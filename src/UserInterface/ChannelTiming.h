#pragma once
// How one channel request is timed: its period and the wait before its
// first run. Kept apart from the broker so the rules are easy to check.
#include <optional>
#include <string>

#include "core/JsonText.h"

namespace quillon {

// A channel request's "Interval"/"startSync" turned into a whole number:
// integers as they are, fractions cut toward zero, texts of digits accepted.
// Throws std::invalid_argument for anything else.
long long channel_whole_number(const Json& value, const char* name);

// The repetition period in seconds: "Interval" in ms (default 1000), at
// least 100 ms. Throws when "Interval" is not a whole number or the request
// is not an object.
double channel_period(const Json& request);

// The alignment step in whole seconds ("startSync", default 1), or nothing
// when it cannot be read.
std::optional<long long> channel_start_sync(const Json& request);

// Seconds from `now` to the next whole multiple of `startSync` since the
// epoch; 0 when `now` is on one. A step of 0 or less means no alignment.
double channel_first_wait(long long startSync, double now);

// The period as the log line shows it: decimal with at least one digit
// after the point (1.0, 0.15).
std::string channel_period_text(double period);

}  // namespace quillon
