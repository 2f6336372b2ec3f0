#pragma once
// The decoded measurement setup of one poll: per-profile filters, peak
// filters, detectors and Leq integration, and the instrument-wide settings.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

struct MeasurementGeneral {
  std::map<int, std::int64_t> LEQIntegration;
  std::string spectrumFilter;
  std::string strintegrationperiod;
  std::int64_t integrationperiod = 0;
  std::map<int, std::string> peakfilters;
  std::map<int, std::string> detectors;
  std::map<int, std::string> filters;
  std::string spectrumtype;
  // Rolling times in seconds, in the instrument's order.
  std::vector<std::int64_t> rollingtimes;
  int referenceLevel = 1;
  // Further settings by name; "band" ("Full" or "Audio") is the one in use.
  std::map<std::string, Json> other;

  bool operator==(const MeasurementGeneral&) const = default;
};

}  // namespace quillon
