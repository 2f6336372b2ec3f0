/*
 * Rounds and converts one stand-alone number through the shared converter code, always starting
 * from the original so that repeated conversions never compound.
 */
#include "Measurement/ConvertableValue.h"

#include "Measurement/UnitConverter.h"
#include "core/Numbers.h"

namespace quillon {

double ConvertableValue::round_sig(double x, int sig) const {
  return quillon::round_sig(x, sig).get<double>();
}

void ConvertableValue::convert(const std::optional<std::string>& target_unit) {
  try {
    auto result = UnitConverter::convert_value(Json(_originalValue), _originalUnit, target_unit, false);
    if (!result || !result->first.is_number()) return;
    // Reached only with a numeric result, so value and unit change together.
    value = result->first.get<double>();
    unit = std::move(result->second);
  } catch (const std::exception&) {
  }
}

}  // namespace quillon
