#pragma once
// One stand-alone number that the unit converter can work on exactly as on
// a result value; the history replies reuse one per reply.
#include <optional>
#include <string>

namespace quillon {

// Once named _ConvertableValue.
struct ConvertableValue {
  std::string name;
  double value = 0.0;
  double _originalValue = 0.0;
  std::string unit;
  std::string _originalUnit;

  ConvertableValue() = default;
  ConvertableValue(std::string name_, double raw, std::string orig_unit)
      : name(std::move(name_)), value(raw), _originalValue(raw), unit(orig_unit), _originalUnit(std::move(orig_unit)) {}

  // The converter's rounding: a whole number stays whole, otherwise the
  // fraction keeps `sig` significant digits. Throws on NaN and infinities.
  double round_sig(double x, int sig = 2) const;

  // The unit converter's rule applied to this number: back to the original
  // for its own unit, dB to "mm/s" or "m/s²", anything else left as it is.
  // On failure (a result that is not finite) the fields stay unchanged.
  void convert(const std::optional<std::string>& target_unit);
};

}  // namespace quillon
