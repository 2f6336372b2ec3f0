#include "Device/MeasurementSink.h"

#include "Measurement/Measurement.h"

namespace quillon {

// `round` must not be null; its contents are moved into the record.
void MeasurementSink::put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at) {
  auto record = std::make_shared<Measurement>(std::move(*round));
  if (parses_records()) record->decode_setup();
  else record->parse();
  if (measured_at) put_measured(std::move(record), *measured_at);
  else put(std::move(record));
}

void StandInMeasurementSink::put(std::shared_ptr<Measurement> record) {
  if (!record) return;
  std::lock_guard lock(mutex_);
  // The pointer is moved only inside the assignment, after serial() has supplied the key.
  latest_[record->serial()] = std::move(record);
}

// Unlike put, this stores a null record too, so latest() then returns null.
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
