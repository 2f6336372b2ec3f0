#pragma once
// How the buffered numbers of one history column reach the history replies.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "Measurement/UnitConverter.h"
#include "core/JsonText.h"
#include "core/Numbers.h"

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
  // A level seen before is copied from its slot, inline: this runs once
  // for every number of an hour-long reply.
  char* write(char* p, double sample, const std::string*& shown) const {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &sample, sizeof bits);
    static_assert(kCacheSlots == 512, "the slot index takes the top 9 bits of the hash");
    static_assert(sizeof(CachedText::text) <= kMaxNumberText, "a slot is copied whole into the room given");
    const CachedText& slot = cache_[slot_of(bits)];
    if (slot.length == 0 || slot.level != bits) return write_and_keep(p, sample, shown);
    // The whole slot in one fixed-size copy; only its length counts.
    std::memcpy(p, slot.text, sizeof slot.text);
    shown = slot.converted ? &unit_ : nullptr;
    return p + slot.length;
  }

 private:
  // A level not in its slot: converted, written, and kept in the slot.
  char* write_and_keep(char* p, double sample, const std::string*& shown) const;

  // The text of one level, keyed by the bits of the level.
  struct CachedText {
    std::uint64_t level = 0;
    std::uint8_t length = 0;  // 0: empty slot
    bool converted = false;
    char text[22];
  };
  static constexpr std::size_t kCacheSlots = 512;
  static std::size_t slot_of(std::uint64_t bits) { return (bits * 0x9E3779B97F4A7C15ULL) >> 55; }

  std::optional<UnitConverter::LinearForm> linear_;
  std::string unit_;
  mutable std::vector<CachedText> cache_;  // kCacheSlots
};

// The target unit of a history window.
std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType);

// The window's header without "measurement" and "measurementMode".
Json history_header(const Json& header);

}  // namespace quillon
