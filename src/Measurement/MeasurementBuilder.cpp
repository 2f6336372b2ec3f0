/*
 * Gathers the parts of one poll in plain members through chained setters, then passes them to the
 * Measurement constructor together. Setters may come in any order: a repeated one replaces the
 * earlier part, and a part left out keeps its member's default. Nothing is checked or decoded
 * before build().
 */
#include "Measurement/MeasurementBuilder.h"

#include <stdexcept>

namespace quillon {

MeasurementBuilder& MeasurementBuilder::with_values(std::string values) { _values = std::move(values); return *this; }
// An empty optional clears the identity, so the next build() throws; without this call the default
// DeviceInfo stands.
MeasurementBuilder& MeasurementBuilder::with_device(std::optional<DeviceInfo> deviceInfo) {
  _deviceInfo = std::move(deviceInfo);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_general(std::string general) { _general = std::move(general); return *this; }
MeasurementBuilder& MeasurementBuilder::with_averaged(std::string averaged) {
  _averaged = std::move(averaged);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_spectrum_val(std::vector<double> spectrum_val) {
  _spectrum_val = std::move(spectrum_val);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_spectrum_type(std::string spectrum_type) {
  _spectrum_type = std::move(spectrum_type);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_status(std::string status) { _status = std::move(status); return *this; }
MeasurementBuilder& MeasurementBuilder::with_disconnected(bool disconnected) {
  _disconnected = disconnected;
  return *this;
}
MeasurementBuilder& MeasurementBuilder::with_rolling_times(std::vector<std::int64_t> rolling_times) {
  _rolling_times = std::move(rolling_times);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::withVibrations(bool vibrations) {
  _vibrations = vibrations;
  return *this;
}

// The members are copied into the record, so one builder can build several times. Errors from
// parse() reach the caller, and no record is returned then.
Measurement MeasurementBuilder::build() const {
  if (!_deviceInfo) throw std::invalid_argument("DeviceInfo is required to build a Measurement");
  Measurement m(_values, *_deviceInfo, _general, _averaged, _spectrum_val, Json(_spectrum_type), _status,
                _disconnected, _rolling_times, _vibrations ? MeasurementType::VIBRATION : MeasurementType::SOUND);
  m.parse();
  return m;
}

}  // namespace quillon
