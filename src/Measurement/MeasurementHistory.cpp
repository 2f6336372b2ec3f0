#include "Measurement/MeasurementHistory.h"

#include "Measurement/Measurement.h"

namespace quillon {
namespace {

// The number and unit as first read: a request may have converted the
// record's value in place since.
HistoryValue column_of(const Value& v) {
  HistoryValue out;
  out.name = v.name();
  const bool has_original = !v.originalUnit().empty();
  out.value = has_original && !v.originalValue().is_null() ? v.originalValue() : v.value();
  out.unit = has_original ? v.originalUnit() : v.unit();
  return out;
}

void take_values(const ProfileValues& values, std::vector<HistoryValue>& out) {
  const auto unique = Measurement::unique_values(values);
  out.reserve(unique.size());
  for (const ValuePtr* v : unique) out.push_back(column_of(**v));
}

}  // namespace

std::string history_serial_of(const Measurement& record) { return record.context().deviceInfo.serial; }

HistorySample history_sample_of(const Measurement& record) {
  HistorySample sample;
  // Each part on its own: a namespace that cannot be read leaves the others.
  try {
    if (record.header().is_object()) sample.header = SharedHeader(record.shared_header());
    sample.measurement_type = record.context().type;
    sample.device_type = record.context().deviceInfo.type;
  } catch (...) {
  }
  try {
    // The record's own values, read in place: the sample copies what it keeps.
    take_values(record.values(), sample.results);
  } catch (...) {
    sample.results.clear();
  }
  try {
    take_values(record.avergaedvalues(), sample.averaged);
  } catch (...) {
    sample.averaged.clear();
  }
  try {
    // The levels as read and where each band stands in them: the bands are
    // named and shaped only where they are written.
    if (auto layout = record.spectrum_layout()) {
      sample.bands.levels = record.spectrumvalues();
      sample.bands.lists = record.context().type == MeasurementType::VIBRATION;
      sample.bands.layout = std::move(layout);
    }
  } catch (...) {
    sample.bands = {};
  }
  return sample;
}

}  // namespace quillon
