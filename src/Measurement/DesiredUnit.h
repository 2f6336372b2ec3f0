#pragma once
// The natural display unit of an instrument's history values.
#include <string>
#include <string_view>

namespace quillon {

// context_type is the measurement type's text ("sound", "vibrations",
// "meteo"); device_type is the type code as text ("410").
std::string desired_unit(std::string_view context_type, std::string_view device_type);

}  // namespace quillon
