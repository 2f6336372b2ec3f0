#include "requestActions/HistoryConversion.h"

#include "Measurement/DesiredUnit.h"
#include "Measurement/UnitConverter.h"

namespace quillon {

std::optional<std::pair<Json, std::string>> convert_sample(ConvertableValue& scratch, double sample,
                                                           const std::string& originalUnit,
                                                           const std::optional<std::string>& target) {
  scratch.value = sample;
  scratch._originalValue = sample;
  scratch.unit = originalUnit;
  scratch._originalUnit = originalUnit;
  try {
    auto converted = UnitConverter::convert_value(Json(sample), originalUnit, target, false);
    if (!converted) return std::make_pair(Json(sample), originalUnit);
    return converted;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType) {
  if (vibrationsDB && type == MeasurementType::VIBRATION) return kUnitDecibel;
  return desired_unit(type, deviceType);
}

Json history_header(const Json& header) {
  Json out = header.is_object() ? header : Json::object();
  out.erase("measurement");
  out.erase("measurementMode");
  return out;
}

}  // namespace quillon
