/*
 * Hands a vibration band to the shared converter, which works through its axis levels.
 */
#include "Measurement/SpectrumValue.h"

#include "Measurement/UnitConverter.h"

namespace quillon {

void SpectrumValueVibrations::change_unit(const std::string& unit) { UnitConverter::convert(*this, unit); }

}  // namespace quillon
