#pragma once
// How the buffered numbers of one history column reach the history replies.
#include <optional>
#include <string>

#include "Measurement/MeasurementType.h"
#include "Measurement/UnitConverter.h"
#include "core/JsonText.h"

namespace quillon {
inline constexpr const char* kUnitDecibelText = "dB";
}

namespace quillon {

// Decided once per column: every number is shown as read, or as a linear
// number of the target unit, converted and rounded once (an integer when no
// fraction is left), and written straight into the reply text.
class ColumnConversion {
 public:
  ColumnConversion(const std::string& originalUnit, const std::string& target);

  // Appends the reply text of `sample` (a number, not NaN). Returns the unit
  // it is shown in, or null when its linear form is past the range of a
  // double and the number is shown as read.
  const std::string* append(std::string& out, double sample) const;

 private:
  std::optional<UnitConverter::LinearForm> linear_;
  std::string unit_;
};

// The target unit of a history window.
std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType);

// The window's header without "measurement" and "measurementMode".
Json history_header(const Json& header);

}  // namespace quillon
