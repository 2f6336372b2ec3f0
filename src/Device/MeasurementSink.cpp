#include "Device/MeasurementSink.h"

#include "Measurement/Measurement.h"

namespace quillon {

void StandInMeasurementSink::put(std::shared_ptr<Measurement> record) {
  if (!record) return;
  std::lock_guard lock(mutex_);
  latest_[record->serial()] = std::move(record);
}

void StandInMeasurementSink::set_latest(const std::string& serial, std::shared_ptr<Measurement> record) {
  std::lock_guard lock(mutex_);
  latest_[serial] = std::move(record);
}

void StandInMeasurementSink::putBuffer(std::shared_ptr<Measurement>, const std::string&) {}

void StandInMeasurementSink::disconnected(const std::string&) {}

std::shared_ptr<Measurement> StandInMeasurementSink::latest(const std::string& serial) const {
  std::lock_guard lock(mutex_);
  auto found = latest_.find(serial);
  return found == latest_.end() ? nullptr : found->second;
}

}  // namespace quillon
