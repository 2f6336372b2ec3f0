#pragma once
// Vibration results: a fixed result name, then the axis of the profile
// (" X", " Y", " Z" for profiles 1 to 3). Units stay as read ("dB"; "Hz" for DF).
#include <string>

#include "Measurement/Value.h"

namespace quillon {

class VibrationValue : public MeasurementValue {
 public:
  VibrationValue(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1,
                 std::string resultName = "", std::string unit = "dB");

  // The result name without the axis.
  const std::string& resultName() const noexcept { return resultName_; }
  // " X", " Y", " Z" for profiles 1, 2, 3; empty for any other.
  static std::string axis_suffix(int profile);

 protected:
  std::optional<std::string> construct_name() const override;

 private:
  std::string resultName_;
};

// A class with a fixed result name; the name argument is ignored.
#define QUILLON_FIXED_VIBRATION(Class, Name)                                                    \
  class Class : public ValueClass<Class, VibrationValue> {                                      \
   public:                                                                                      \
    static constexpr std::string_view kClassName = #Class;                                      \
    explicit Class(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1, \
                   const std::string& /*name*/ = "", std::string unit = "dB")                   \
        : ValueClass(raw, std::move(general), profile, Name, std::move(unit)) {}                \
  };

QUILLON_FIXED_VIBRATION(Peak, "Peak")
QUILLON_FIXED_VIBRATION(Max, "Max")
QUILLON_FIXED_VIBRATION(P_P, "P-P")
QUILLON_FIXED_VIBRATION(CRF, "CRF")
QUILLON_FIXED_VIBRATION(aren, "aren")
QUILLON_FIXED_VIBRATION(VDVR, "VDVR")
QUILLON_FIXED_VIBRATION(VDV, "VDV")
QUILLON_FIXED_VIBRATION(msdv, "msdv")
QUILLON_FIXED_VIBRATION(PeakVector, "Peak Vector")
QUILLON_FIXED_VIBRATION(awv, "awv")

#undef QUILLON_FIXED_VIBRATION

// Dominant frequency, in hertz whatever unit is asked for.
class DF : public ValueClass<DF, VibrationValue> {
 public:
  static constexpr std::string_view kClassName = "DF";
  explicit DF(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1,
              const std::string& /*name*/ = "", const std::string& /*unit*/ = "")
      : ValueClass(raw, std::move(general), profile, "DF", "Hz") {}
};

// Results named without an axis whatever the profile.
class A8 : public ValueClass<A8, VibrationValue> {
 public:
  static constexpr std::string_view kClassName = "A8";
  explicit A8(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1,
              const std::string& /*name*/ = "", std::string unit = "dB")
      : ValueClass(raw, std::move(general), profile, "A8", std::move(unit)) {}

 protected:
  std::optional<std::string> construct_name() const override { return resultName(); }
};

class CExp : public ValueClass<CExp, VibrationValue> {
 public:
  static constexpr std::string_view kClassName = "CExp";
  explicit CExp(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1,
                const std::string& /*name*/ = "", std::string unit = "dB")
      : ValueClass(raw, std::move(general), profile, "CExp", std::move(unit)) {}

 protected:
  std::optional<std::string> construct_name() const override { return resultName(); }
};

// RMS is always in dB as read: a unit option is not taken.
class RMS : public ValueClass<RMS, VibrationValue> {
 public:
  static constexpr std::string_view kClassName = "RMS";
  explicit RMS(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1)
      : ValueClass(raw, std::move(general), profile, "RMS", "dB") {}

  // Converts this value to mm/s in place; the argument has no effect.
  void calculateValue(const Json& ignored = nullptr);

 protected:
  std::optional<std::string> construct_name() const override { return "RMS" + axis_suffix(profile()); }
};

class aw : public ValueClass<aw, RMS> {
 public:
  static constexpr std::string_view kClassName = "aw";
  explicit aw(const Json& raw = Json("?"), GeneralPtr general = nullptr, int profile = -1)
      : ValueClass(raw, std::move(general), profile) {}

 protected:
  std::optional<std::string> construct_name() const override { return "aw" + axis_suffix(profile()); }
};

}  // namespace quillon
