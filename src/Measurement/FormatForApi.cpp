/*
 * Turns null and floating-point NaN into null; everything else, infinities included, passes
 * through.
 */
#include "Measurement/FormatForApi.h"

#include <cmath>

namespace quillon {

Json format_for_api(const Json& value, std::string_view, MeasurementType) {
  if (value.is_null()) return nullptr;
  if (value.is_number_float() && std::isnan(value.get<double>())) return nullptr;
  return value;
}

}  // namespace quillon
