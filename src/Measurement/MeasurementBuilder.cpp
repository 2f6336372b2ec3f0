#include "Measurement/MeasurementBuilder.h"

#include <stdexcept>

namespace quillon {

MeasurementBuilder& MeasurementBuilder::with_values(std::string values) { values_ = std::move(values); return *this; }
MeasurementBuilder& MeasurementBuilder::with_device(std::optional<DeviceInfo> deviceInfo) {
  deviceInfo_ = std::move(deviceInfo);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_general(std::string general) { general_ = std::move(general); return *this; }
MeasurementBuilder& MeasurementBuilder::with_averaged(std::string averaged) {
  averaged_ = std::move(averaged);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_spectrum_val(std::vector<double> spectrum_val) {
  spectrum_val_ = std::move(spectrum_val);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_spectrum_type(std::string spectrum_type) {
  spectrum_type_ = std::move(spectrum_type);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_status(std::string status) { status_ = std::move(status); return *this; }
MeasurementBuilder& MeasurementBuilder::with_disconnected(bool disconnected) {
  disconnected_ = disconnected;
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_rolling_times(std::vector<std::int64_t> rolling_times) {
  rolling_times_ = std::move(rolling_times);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::withVibrations(bool vibrations) {
  vibrations_ = vibrations;
  return *this;
}

Measurement MeasurementBuilder::build() const {
  if (!deviceInfo_) throw std::invalid_argument("DeviceInfo is required to build a Measurement");
  Measurement m(values_, *deviceInfo_, general_, averaged_, spectrum_val_, Json(spectrum_type_), status_,
                disconnected_, rolling_times_, vibrations_ ? MeasurementType::VIBRATION : MeasurementType::SOUND);
  m.parse();
  return m;
}

}  // namespace quillon
