/*
 * Picks m/s² for vibration on types 410, 875 and 870, mm/s for other vibration, else dB.
 */
#include "Measurement/DesiredUnit.h"

namespace quillon {

std::string desired_unit(MeasurementType context_type, std::string_view device_type) {
  if (context_type == MeasurementType::VIBRATION) {
    if (device_type == "410" || device_type == "875" || device_type == "870") return "m/s\u00b2";
    return "mm/s";
  }
  return "dB";
}

}  // namespace quillon
