#include "requestActions/HistoryConversion.h"

#include <cmath>
#include <cstring>

#include "Measurement/DesiredUnit.h"
#include "core/Numbers.h"
#include "core/ReplyText.h"

namespace quillon {

ColumnConversion::ColumnConversion(const std::string& originalUnit, const std::string& target)
    : linear_(UnitConverter::linear_form(originalUnit, target)),
      unit_(linear_ ? target : originalUnit),
      cache_(kCacheSlots) {}

const std::string* ColumnConversion::append(std::string& out, double sample) const {
  char text[kMaxNumberText];
  const std::string* shown = nullptr;
  out.append(text, static_cast<std::size_t>(write(text, sample, shown) - text));
  return shown;
}

char* ColumnConversion::write_and_keep(char* p, double sample, const std::string*& shown) const {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &sample, sizeof bits);
  CachedText& slot = cache_[slot_of(bits)];
  char* end = nullptr;
  bool converted = true;
  if (linear_) {
    const double x = UnitConverter::linear_level(sample, *linear_);
    converted = std::isfinite(x);
    end = converted ? write_round_sig_text(p, x) : write_double_text(p, sample);
  } else {
    end = write_double_text(p, sample);
  }
  shown = converted ? &unit_ : nullptr;
  const auto length = static_cast<std::size_t>(end - p);
  if (length <= sizeof slot.text) {  // a longer text is written every time
    slot.level = bits;
    slot.length = static_cast<std::uint8_t>(length);
    slot.converted = converted;
    std::memcpy(slot.text, p, length);
  }
  return end;
}

std::string history_target_unit(bool vibrationsDB, MeasurementType type, const std::string& deviceType) {
  if (vibrationsDB && type == MeasurementType::VIBRATION) return kUnitDecibel;
  return desired_unit(type, deviceType);
}

Json history_header(const Json& header) {
  Json out = header.is_object() ? header : Json::object();
  out.erase("measurement");
  out.erase("measurementMode");
  return out;
}

}  // namespace quillon
