#pragma once
// One spectrum band as a named value: the band label is its name.
#include <string>

#include "Measurement/Value.h"

namespace quillon {

class SpectrumValue : public ValueClass<SpectrumValue, Value> {
 public:
  static constexpr std::string_view kClassName = "SpectrumValue";
  SpectrumValue(std::string label, const Json& raw, std::string unit = "dB")
      : ValueClass(raw, std::move(unit)) {
    set_name(std::move(label));
  }

 protected:
  // The label is given, never built.
  std::optional<std::string> construct_name() const override { return std::nullopt; }
};

// A band of a vibration spectrum: always a list, one level per axis (X, Y, Z)
// or a one-element list when a single level is given.
class SpectrumValueVibrations : public ValueClass<SpectrumValueVibrations, SpectrumValue> {
 public:
  static constexpr std::string_view kClassName = "SpectrumValueVibrations";
  SpectrumValueVibrations(std::string label, const Json& raw, std::string unit = "dB")
      : ValueClass(std::move(label), raw.is_array() ? raw : Json::array({raw}), std::move(unit)) {}

  // Converts the band in place (see UnitConverter).
  void change_unit(const std::string& unit);
};

}  // namespace quillon
