/*
 * Names vibration results by joining a result name and an axis suffix, and converts RMS values to
 * mm/s.
 */
#include "Measurement/VibrationValues.h"

#include "Measurement/UnitConverter.h"

namespace quillon {

VibrationValue::VibrationValue(const Json& raw, GeneralPtr general, int profile, std::string resultName,
                               std::string unit)
    : MeasurementValue(raw, std::move(general), profile, std::move(unit)), resultName_(std::move(resultName)) {}

std::string VibrationValue::axis_suffix(int profile) {
  switch (profile) {
    case 1: return " X";
    case 2: return " Y";
    case 3: return " Z";
    default: return "";
  }
}

// "Peak" with profile 2 becomes "Peak Y"; with the default profile -1 it stays "Peak".
std::optional<std::string> VibrationValue::construct_name() const { return resultName_ + axis_suffix(profile()); }

// Conversion starts from the original level, so a second call gives the same number.
void RMS::calculateValue(const Json&) { UnitConverter::convert(*this, std::string(kUnitVelocity)); }

}  // namespace quillon
