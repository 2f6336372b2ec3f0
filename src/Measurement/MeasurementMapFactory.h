#pragma once
// Hands out the result-letter map of an instrument type code.
#include <memory>
#include <string>

#include "Measurement/MeasurementMap.h"

namespace quillon {

class MeasurementMapFactory {
 public:
  // A new map for `deviceType` (compared as exact text); the general sound
  // or vibration map for a code with no map of its own. Never fails.
  static std::unique_ptr<MeasurementMap> create(const std::string& deviceType, bool vibrations = false);
  // The same map, built once per kind and shared: every record's parse
  // reads it, and a map is never changed after it is built.
  static const MeasurementMap& shared(const std::string& deviceType, bool vibrations = false);
};

}  // namespace quillon
