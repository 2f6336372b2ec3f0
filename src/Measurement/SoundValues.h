#pragma once
// Sound results of one profile, named from the profile's setup: frequency
// filter, detector, peak filter, Leq integration and, for Rolling, one of
// the instrument's rolling times.
#include <string>

#include "Measurement/Value.h"

namespace quillon {

#define QUILLON_SOUND_VALUE(Class)                                          \
  class Class : public ValueClass<Class, MeasurementValue> {                \
   public:                                                                  \
    static constexpr std::string_view kClassName = #Class;                  \
    using ValueClass::ValueClass;                                           \
                                                                            \
   protected:                                                               \
    std::optional<std::string> construct_name() const override;             \
  };

QUILLON_SOUND_VALUE(Leq)
QUILLON_SOUND_VALUE(LPeak)
QUILLON_SOUND_VALUE(Lmax)
QUILLON_SOUND_VALUE(Lmin)
QUILLON_SOUND_VALUE(Spl)
QUILLON_SOUND_VALUE(Sel)
QUILLON_SOUND_VALUE(Ltm3)
QUILLON_SOUND_VALUE(Ltm5)

#undef QUILLON_SOUND_VALUE

// Leq over one of the instrument's rolling times ("LAeq,15m").
class Rolling : public ValueClass<Rolling, MeasurementValue> {
 public:
  static constexpr std::string_view kClassName = "Rolling";
  // Throws "no rolling time num N" when the setup lists no rolling time at `rollingNum`.
  Rolling(const Json& raw, GeneralPtr general, int profile, int rollingNum);

  int rollingNum() const noexcept { return rollingNum_; }
  const std::string& rtime() const noexcept { return rtime_; }

  // 5400 -> "1h30m"; 0 or less -> "N/A".
  static std::string rolling_time_text(std::int64_t seconds);

 protected:
  std::optional<std::string> construct_name() const override;

 private:
  int rollingNum_;
  std::string rtime_;
};

}  // namespace quillon
