#pragma once
// A number with exactly two decimals ("%.2f", the C locale's point), as
// log lines and the system information show sizes, speeds and frequencies.
#include <cstdio>
#include <string>

namespace quillon {

inline std::string fixed2(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

}  // namespace quillon
