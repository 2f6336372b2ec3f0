#include "Measurement/SpectrumParser.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "Measurement/SpectrumLabel.h"
#include "Measurement/SpectrumValue.h"
#include "core/Numbers.h"

namespace quillon {

namespace {

// First band frequency of an RZ740/RZ745 band spectrum -> its position in the label table.
constexpr std::array<std::pair<double, int>, 15> k740SeparationStep{{{0.8, 0},
                                                                     {1.0, 1},
                                                                     {1.25, 2},
                                                                     {1.6, 3},
                                                                     {2.0, 4},
                                                                     {2.5, 5},
                                                                     {3.15, 6},
                                                                     {4.0, 7},
                                                                     {5.0, 8},
                                                                     {6.3, 9},
                                                                     {8.0, 10},
                                                                     {10.0, 11},
                                                                     {12.5, 12},
                                                                     {16.0, 13},
                                                                     {20.0, 14}}};

int offset_740(double separation) {
  // The instrument sends single precision: compare at that precision.
  for (const auto& [frequency, offset] : k740SeparationStep) {
    if (static_cast<float>(frequency) == static_cast<float>(separation)) return offset;
  }
  throw std::runtime_error("Error getting 740 label offset");
}

}  // namespace

std::string SpectrumParser::line_label(double x, int decimals) { return double_text(round_half_even(x, decimals)); }

void SpectrumParser::for_each_band(const std::vector<double>& SpecterumValues, const std::string& deviceType,
                                   bool isVibrations, const std::string& spectrumType,
                                   const std::shared_ptr<const MeasurementGeneral>& general, const BandVisit& band) {
  const bool fractional = spectrumType == "1/6 Octave" || spectrumType == "1/12 Octave";
  if (!general && fractional) return;
  if (SpecterumValues.size() < 2) throw std::out_of_range("spectrum without its two trailing values");

  const bool isFFT = SpecterumValues.back() != 0.0;
  const double separation = SpecterumValues[SpecterumValues.size() - 2];
  const int n = static_cast<int>(SpecterumValues.size() - 2);
  auto level = [&](int i) {
    if (i < 0 || i >= n) throw std::out_of_range("spectrum band beyond its levels");
    return Json(SpecterumValues[static_cast<std::size_t>(i)]);
  };
  auto axes = [&](int i, int perAxis) { return Json::array({level(i), level(i + perAxis), level(i + 2 * perAxis)}); };

  const SpectrumLabel labels;
  const bool is740 = deviceType == "740" || deviceType == "745";
  const bool is87x = deviceType == "875" || deviceType == "870";

  if (deviceType == "410" && n == 108) {
    for (int i = 0; i < 36; ++i) band(labels.getLabel(108, i, "410"), axes(i, 36));
  } else if (is740 && !isFFT) {
    const int offset = offset_740(separation);
    const int perAxis = n / 3;
    for (int i = 0; i < perAxis; ++i) band(labels.getLabel(n, i + offset, deviceType), axes(i, perAxis));
  } else if (is740) {
    const int perAxis = n / 3;
    for (int i = 0; i < perAxis; ++i) band(line_label(separation * i, 1), axes(i, perAxis));
  } else if (is87x && isFFT) {
    if (n < 1) throw std::out_of_range("FFT spectrum without its total");
    for (int i = 0; i < n - 1; ++i) band(line_label(separation * i, 2), level(i));
    band("Total", level(n - 1));
  } else if (is87x && fractional) {
    if (n < 3) throw std::out_of_range("fractional-octave spectrum without its totals");
    const int octave = spectrumType == "1/6 Octave" ? 6 : 12;
    auto it = general->other.find("band");
    const bool fullband = it == general->other.end() || it->second == Json("Full");
    for (int i = 0; i < n - 3; ++i) band(labels.calculate875Label(i, octave, fullband), level(i));
    band("Total A", level(n - 3));
    band("Total C", level(n - 2));
    band("Total Z", level(n - 1));
  } else if (is87x) {
    for (int i = 0; i < n; ++i) band(labels.getLabel(n, i, deviceType), level(i));
  } else if (isVibrations) {
    throw std::runtime_error("Unsupported vibration spectrum");
  } else {
    for (int i = 0; i < n; ++i) band(labels.getLabel(n, i, deviceType), level(i));
  }
}

std::vector<ValuePtr> SpectrumParser::parse(const std::optional<std::vector<double>>& SpecterumValues,
                                            const std::string& deviceType, bool isVibrations,
                                            const std::string& spectrumType,
                                            const std::shared_ptr<const MeasurementGeneral>& general) {
  std::vector<ValuePtr> out;
  if (!SpecterumValues) return out;
  for_each_band(*SpecterumValues, deviceType, isVibrations, spectrumType, general, [&](std::string label, Json value) {
    if (isVibrations) {
      out.push_back(make_value<SpectrumValueVibrations>(std::move(label), value, "dB"));
    } else {
      out.push_back(make_value<SpectrumValue>(std::move(label), value, "dB"));
    }
  });
  return out;
}

}  // namespace quillon
