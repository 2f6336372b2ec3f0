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
  // What a level in dB becomes in a linear unit: 10^(L/20 - offset) times
  // the reference level and the scale.
  struct LinearForm {
    double offset = 0;
    double scale = 1.0;
  };
  // The linear form from `originalUnit` to `targetUnit`, or none when the
  // pair changes nothing (equal units, a unit that is no level, an unknown target).
  static std::optional<LinearForm> linear_form(const std::string& originalUnit, const std::string& targetUnit);
  // `level` in the linear unit before rounding; not finite past the range.
  static double linear_level(double level, LinearForm form);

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
