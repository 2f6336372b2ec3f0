#include "requestActions/HistoryConversion.h"

#include <cmath>

#include "Measurement/DesiredUnit.h"
#include "core/Numbers.h"
#include "core/ReplyText.h"

namespace quillon {

ColumnConversion::ColumnConversion(const std::string& originalUnit, const std::string& target)
    : linear_(UnitConverter::linear_form(originalUnit, target)), unit_(linear_ ? target : originalUnit) {}

const std::string* ColumnConversion::append(std::string& out, double sample) const {
  if (!linear_) {
    append_double_text(out, sample);
    return &unit_;
  }
  const double x = UnitConverter::linear_level(sample, *linear_);
  if (!std::isfinite(x)) {
    append_double_text(out, sample);
    return nullptr;
  }
  append_round_sig_text(out, x);
  return &unit_;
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
