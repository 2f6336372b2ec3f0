#pragma once
// The natural display unit of an instrument's history values.
#include <string>
#include <string_view>

#include "Measurement/MeasurementType.h"

namespace quillon {

// device_type is the type code as text ("410").
std::string desired_unit(MeasurementType context_type, std::string_view device_type);

}  // namespace quillon
