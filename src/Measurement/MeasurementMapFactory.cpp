#include "Measurement/MeasurementMapFactory.h"

#include "Measurement/DeviceMeasurementMap.h"

namespace quillon {

std::unique_ptr<MeasurementMap> MeasurementMapFactory::create(const std::string& deviceType, bool vibrations) {
  if (vibrations) {
    if (deviceType == "410") return std::make_unique<RZ410VibrationsMap>();
    if (deviceType == "740" || deviceType == "745") return std::make_unique<RZ740VibrationsMap>();
    return std::make_unique<VibrationMeasurementMap>();
  }
  if (deviceType == "410") return std::make_unique<RZ410MeasurementMap>();
  if (deviceType == "875") return std::make_unique<RZ875MeasurementMap>();
  if (deviceType == "870") return std::make_unique<RZ870MeasurementMap>();
  if (deviceType == "520") return std::make_unique<RZ520MeasurementMap>();
  return std::make_unique<DeviceMeasurementMap>();
}

const MeasurementMap& MeasurementMapFactory::shared(const std::string& deviceType, bool vibrations) {
  if (vibrations) {
    if (deviceType == "410") {
      static const RZ410VibrationsMap map;
      return map;
    }
    if (deviceType == "740" || deviceType == "745") {
      static const RZ740VibrationsMap map;
      return map;
    }
    static const VibrationMeasurementMap map;
    return map;
  }
  if (deviceType == "410") {
    static const RZ410MeasurementMap map;
    return map;
  }
  if (deviceType == "875") {
    static const RZ875MeasurementMap map;
    return map;
  }
  if (deviceType == "870") {
    static const RZ870MeasurementMap map;
    return map;
  }
  if (deviceType == "520") {
    static const RZ520MeasurementMap map;
    return map;
  }
  static const DeviceMeasurementMap map;
  return map;
}

}  // namespace quillon
