#pragma once
// What kind of measurement a record holds.
#include <optional>
#include <string_view>

namespace quillon {

enum class MeasurementType { SOUND, VIBRATION, METEO };

// Text value of a member: "sound", "vibrations", "meteo".
constexpr std::string_view measurement_type_text(MeasurementType type) {
  switch (type) {
    case MeasurementType::SOUND: return "sound";
    case MeasurementType::VIBRATION: return "vibrations";
    case MeasurementType::METEO: return "meteo";
  }
  return "sound";
}

// The member whose text value is `text`; none for any other text.
constexpr std::optional<MeasurementType> measurement_type_from_text(std::string_view text) {
  if (text == "sound") return MeasurementType::SOUND;
  if (text == "vibrations") return MeasurementType::VIBRATION;
  if (text == "meteo") return MeasurementType::METEO;
  return std::nullopt;
}

}  // namespace quillon
