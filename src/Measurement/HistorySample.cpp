/*
 * Gives a sample's spectrum as named values, expanding live bands through their layout when no
 * named ones are present.
 */
#include "Measurement/HistorySample.h"

namespace quillon {

std::vector<HistoryValue> spectrum_values(const HistorySample& sample) {
  // This also returns when the layout is null, so the code below may dereference it.
  if (!sample.spectrum.empty() || sample.bands.empty()) return sample.spectrum;
  const HistorySpectrum& bands = sample.bands;
  std::vector<HistoryValue> values;
  values.reserve(bands.layout->size());
  for (const auto& band : *bands.layout) {
    Json level;
    if (bands.is_list(band)) {
      level = Json::array();
      for (int axis = 0; axis < HistorySpectrum::level_count(band); ++axis) level.push_back(bands.level(band, axis));
    } else {
      level = bands.level(band, 0);
    }
    values.push_back(HistoryValue{band.label, std::move(level), band_unit()});
  }
  return values;
}

}  // namespace quillon
