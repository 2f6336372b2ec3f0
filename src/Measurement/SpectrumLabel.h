#pragma once
// Band labels of the instruments' spectra: fixed tables by size and model,
// computed labels for sixth- and twelfth-octave spectra.
#include <string>

namespace quillon {

class SpectrumLabel {
 public:
  // Label of the band at `index` of a spectrum of `size` values from type `s`; empty when none.
  std::string getLabel(int size, int index, const std::string& s = "") const;
  // Label of band `index` of a 1/`octave` spectrum; empty for an unknown layout.
  std::string calculate875Label(int index, int octave, bool isFullRange) const;
};

}  // namespace quillon
