#pragma once
// Shows levels read in dB as velocity (mm/s) or acceleration (m/s²), and
// back. Every conversion starts from the value and unit as built, so
// conversions never compound.
#include <optional>
#include <string>
#include <utility>

#include "core/JsonText.h"

namespace quillon {

class Value;

inline constexpr const char* kUnitDecibel = "dB";
inline constexpr const char* kUnitVelocity = "mm/s";
inline constexpr const char* kUnitAcceleration = "m/s\u00b2";

class UnitConverter {
 public:
  // Converts `v` in place to `targetUnit`; see convert_value. On failure
  // the value is left as it was.
  static void convert(Value& v, const std::optional<std::string>& targetUnit);

  // The value and unit an object built with (`original`, `originalUnit`)
  // shows in `targetUnit`; none when the target changes nothing (the caller
  // keeps what it has). `listForm` picks the list form of the conversion.
  // Throws std::invalid_argument for a level that is no number and
  // std::overflow_error for a result that is not finite.
  static std::optional<std::pair<Json, std::string>> convert_value(const Json& original,
                                                                   const std::string& originalUnit,
                                                                   const std::optional<std::string>& targetUnit,
                                                                   bool listForm);

  // One level in dB as a linear number, rounded to two significant digits
  // of its fraction.
  static Json convert_level(const Json& level, double offset, double scale);
};

}  // namespace quillon
