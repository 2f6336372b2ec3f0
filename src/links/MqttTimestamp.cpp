/*
 * Turns a time point into local text, from whole seconds and a millisecond remainder.
 */
#include "links/MqttTimestamp.h"

#include <cstdio>
#include <ctime>

namespace quillon {

std::string mqtt_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  // Rounding down keeps the remainder in 0..999 before 1970 too: -0.25 s gives -1 and 750.
  auto whole = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - whole).count();
  std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace quillon
