#include "autoFileDownload/StoreTimes.h"

#include <cstdio>
#include <ctime>

namespace quillon {
namespace {

std::string local_text(std::chrono::system_clock::time_point t, bool zero_fraction_shown) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = text;
  if (micros != 0 || zero_fraction_shown) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    out += fraction;
  }
  return out;
}

}  // namespace

std::string completion_time_text(std::chrono::system_clock::time_point t) { return local_text(t, true); }

std::string sync_time_text(std::chrono::system_clock::time_point t) { return local_text(t, false); }

}  // namespace quillon
