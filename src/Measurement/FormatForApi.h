#pragma once
// A history number as a reply carries it: null for no value, else unchanged.
#include <string_view>

#include "Measurement/MeasurementType.h"
#include "core/JsonText.h"

namespace quillon {

// unit and context_type are accepted for the callers' symmetry and not used.
Json format_for_api(const Json& value, std::string_view unit, MeasurementType context_type);

}  // namespace quillon
