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

void take_values(const std::vector<ValuePtr>& values, std::vector<HistoryValue>& out) {
  out.reserve(values.size());
  for (const auto& v : values) {
    if (v) out.push_back(column_of(*v));
  }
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
    take_values(Measurement::_getUnique(record.values()), sample.results);
  } catch (...) {
    sample.results.clear();
  }
  try {
    take_values(Measurement::_getUnique(record.avergaedvalues()), sample.averaged);
  } catch (...) {
    sample.averaged.clear();
  }
  try {
    // As the band values would hold them, without building them. A band's
    // level is a number or a list of numbers, which a value keeps as it is.
    const bool axes = record.context().type == MeasurementType::VIBRATION;
    sample.spectrum.reserve(record.spectrumvalues().size());
    record.for_each_spectrum_band([&](std::string label, Json level) {
      if (axes && !level.is_array()) level = Json::array({std::move(level)});
      sample.spectrum.push_back(HistoryValue{std::move(label), std::move(level), "dB"});
    });
  } catch (...) {
    sample.spectrum.clear();
  }
  return sample;
}

}  // namespace quillon
