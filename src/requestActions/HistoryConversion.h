#pragma once
// How the buffered numbers of one history column reach the history replies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "Measurement/UnitConverter.h"
#include "core/JsonText.h"

namespace quillon {
inline constexpr const char* kUnitDecibelText = "dB";
}

namespace quillon {

// Decided once per column: every number is shown as read, or as a linear
// number of the target unit, converted and rounded once (an integer when no
// fraction is left), and written straight into the reply text.
// A column repeats few distinct levels (an instrument reads to 0.1 dB), so
// each distinct level is converted and written once and its text reused.
// Not shared between threads.
class ColumnConversion {
 public:
  ColumnConversion(const std::string& originalUnit, const std::string& target);

  // Appends the reply text of `sample` (a number, not NaN). Returns the unit
  // it is shown in, or null when its linear form is past the range of a
  // double and the number is shown as read.
  const std::string* append(std::string& out, double sample) const;
  // The same text written at `p` (kMaxNumberText bytes of room); returns
  // the end and sets `shown` to the unit (or null, as above).
  char* write(char* p, double sample, const std::string*& shown) const;

 private:
  // The text of one level, keyed by the bits of the level.
  struct CachedText {
    std::uint64_t level = 0;
    std::uint8_t length = 0;  // 0: empty slot
    bool converted = false;
    char text[22];
  };
  static constexpr std::size_t kCacheSlots = 512;

  std::optional<UnitConverter::LinearForm> linear_;
  std::string unit_;
  mutable std::vector<CachedText> cache_;  // kCacheSlots
};

// The target unit of a history window.
std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType);

// The window's header without "measurement" and "measurementMode".
Json history_header(const Json& header);

}  // namespace quillon
