#pragma once
// Turns a spectrum array (levels, then the line spacing or first band
// frequency, then the FFT flag) into labelled band values.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementGeneral.h"
#include "Measurement/SpectrumLayout.h"
#include "Measurement/Value.h"

namespace quillon {

class SpectrumParser {
 public:
  // Throws std::runtime_error "Unsupported vibration spectrum" or
  // "Error getting 740 label offset", std::out_of_range for an array too short
  // for its layout. The caller's array is not changed.
  static std::vector<ValuePtr> parse(const std::optional<std::vector<double>>& SpecterumValues,
                                     const std::string& deviceType, bool isVibrations = false,
                                     const std::string& spectrumType = "",
                                     const std::shared_ptr<const MeasurementGeneral>& general = nullptr);

  // The layout of a spectrum of `count` levels followed by `separation` and the
  // FFT flag. A thread asking for a layout again gets the one it built, while
  // it is among the last eight it built. Throws as parse does; empty for a
  // fractional-octave spectrum without its setup.
  static std::shared_ptr<const SpectrumLayout> layout(std::size_t count, double separation, bool isFFT,
                                                      const std::string& deviceType, bool isVibrations,
                                                      const std::string& spectrumType,
                                                      const std::shared_ptr<const MeasurementGeneral>& general);

  // FFT line label: `x` rounded to `decimals` (half to even), shortest text with a point.
  static std::string line_label(double x, int decimals);
};

}  // namespace quillon
