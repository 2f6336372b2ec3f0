#pragma once
// Unit conversion of one buffered history number for the history replies.
#include <optional>
#include <string>

#include "Measurement/ConvertableValue.h"
#include "Measurement/MeasurementType.h"
#include "core/JsonText.h"

namespace quillon {
inline constexpr const char* kUnitDecibelText = "dB";
}

namespace quillon {

// Converts `sample`, first read in `originalUnit`, to `target` on the
// reused object `scratch`. The converted number (an integer when it has no
// fraction after rounding) and its unit, or no value when the conversion
// fails; a pair that nothing converts keeps the number and its unit.
std::optional<std::pair<Json, std::string>> convert_sample(ConvertableValue& scratch, double sample,
                                                           const std::string& originalUnit,
                                                           const std::optional<std::string>& target);

// The target unit of a history window.
std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType);

// The window's header without "measurement" and "measurementMode".
Json history_header(const Json& header);

}  // namespace quillon
