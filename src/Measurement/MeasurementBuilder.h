#pragma once
// Puts a measurement record together step by step; build() returns it parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/Measurement.h"

namespace quillon {

class MeasurementBuilder {
 public:
  MeasurementBuilder& with_values(std::string values);
  MeasurementBuilder& with_device(std::optional<DeviceInfo> deviceInfo);
  MeasurementBuilder& with_general(std::string general);
  MeasurementBuilder& with_averaged(std::string averaged);
  MeasurementBuilder& with_spectrum_val(std::vector<double> spectrum_val);
  MeasurementBuilder& with_spectrum_type(std::string spectrum_type);
  MeasurementBuilder& with_status(std::string status);
  MeasurementBuilder& with_disconnected(bool disconnected);
  MeasurementBuilder& with_rolling_times(std::vector<std::int64_t> rolling_times);
  MeasurementBuilder& withVibrations(bool vibrations);

  // Throws std::invalid_argument "DeviceInfo is required to build a Measurement"
  // without an identity.
  Measurement build() const;

 private:
  std::string _values;
  std::optional<DeviceInfo> _deviceInfo = DeviceInfo();
  std::string _general;
  std::string _averaged;
  std::vector<double> _spectrum_val;
  std::string _spectrum_type = "unknown";
  std::string _status;
  bool _disconnected = false;
  std::vector<std::int64_t> _rolling_times;
  bool _vibrations = false;
};

}  // namespace quillon
