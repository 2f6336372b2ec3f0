/*
 * Turns dB levels into linear velocity or acceleration numbers. convert passes the value's
 * original fields to convert_value, which picks an offset and scale for the target unit and runs
 * convert_level on the single level or on each list element. The object is written only once the
 * whole result exists, so a throw midway through a list leaves it untouched.
 */
#include "Measurement/UnitConverter.h"

#include <cmath>
#include <stdexcept>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/Value.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

double level_number(const Json& level) {
  if (level.is_boolean()) return level.get<bool>() ? 1.0 : 0.0;
  if (level.is_number()) return level.get<double>();
  if (level.is_string()) {
    if (auto v = parse_double(level.get_ref<const std::string&>())) return *v;
  }
  throw std::invalid_argument("could not convert to a number: " + (level.is_string() ? level.get<std::string>()
                                                                                      : level.dump()));
}

}  // namespace

Json UnitConverter::convert_level(const Json& level, double offset, double scale) {
  const double L = level_number(level);
  // For 120 dB shown as velocity the exponent is 120 / 20 - 9 = -3, and the scale of 1000 brings
  // the result to 1 times the reference level.
  const double e = L / 20.0 - offset;
  double x = std::pow(10.0, e);
  x *= static_cast<double>(MeasurementGeneral{}.referenceLevel);
  x *= scale;
  // A level of 10000 dB gives an exponent near 500, beyond the range of a double, so pow yields
  // infinity and the conversion stops here.
  if (!std::isfinite(x)) throw std::overflow_error("Numerical result out of range");
  return quillon::round_sig(x);
}

std::optional<std::pair<Json, std::string>> UnitConverter::convert_value(const Json& original,
                                                                         const std::string& originalUnit,
                                                                         const std::optional<std::string>& targetUnit,
                                                                         bool listForm) {
  if (!targetUnit) return std::nullopt;
  // This is also the way back: a value built in dB and now in mm/s gets its original number again
  // when dB is asked for.
  if (originalUnit == *targetUnit) return std::make_pair(original, originalUnit);
  if (originalUnit != kUnitDecibel) return std::nullopt;
  double offset = 0;
  double scale = 1.0;
  if (*targetUnit == kUnitVelocity) {
    offset = 9.0;
    scale = 1000.0;
  } else if (*targetUnit == kUnitAcceleration) {
    offset = 6.0;
  } else {
    return std::nullopt;
  }
  if (listForm) {
    if (!original.is_array()) throw std::invalid_argument("could not convert to a number: " + original.dump());
    Json out = Json::array();
    for (const auto& level : original) out.push_back(convert_level(level, offset, scale));
    return std::make_pair(std::move(out), *targetUnit);
  }
  return std::make_pair(convert_level(original, offset, scale), *targetUnit);
}

void UnitConverter::convert(Value& v, const std::optional<std::string>& targetUnit) {
  auto result = convert_value(v.originalValue(), v.originalUnit(), targetUnit, v.value().is_array());
  if (!result) return;
  v.set_value(std::move(result->first));
  v.set_unit(std::move(result->second));
}

}  // namespace quillon
