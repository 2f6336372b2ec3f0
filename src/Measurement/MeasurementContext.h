#pragma once
// Context of one poll's record: which instrument, whether it was measuring,
// when the record was made and what kind of measurement it is.
#include <chrono>
#include <optional>

#include "Device/info/DeviceInfo.h"
#include "Measurement/MeasurementType.h"

namespace quillon {

struct MeasurementContext {
  DeviceInfo deviceInfo;
  bool Active = true;
  // Seconds since the epoch, with fraction.
  double time = now_seconds();
  MeasurementType type = MeasurementType::SOUND;

  MeasurementContext() = default;
  explicit MeasurementContext(DeviceInfo info, bool active = true,
                              std::optional<double> time_ = std::nullopt,
                              MeasurementType type_ = MeasurementType::SOUND)
      : deviceInfo(std::move(info)), Active(active), time(time_ ? *time_ : now_seconds()), type(type_) {}

  static double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
};

}  // namespace quillon
