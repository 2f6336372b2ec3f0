#pragma once
// What the history keeps of one record: the numbers and labels the ring
// stores, not the record itself. Rows in buffer.db hold exactly this, so a
// replayed row and a live record take the same road into the ring.
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "core/JsonText.h"

namespace quillon {

struct HistoryValue {
  std::string name;
  // A number, a text, null, or a list of axis components.
  Json value;
  // The unit the value was read in.
  std::string unit;
};

struct HistorySample {
  Json header = Json::object();
  MeasurementType measurement_type = MeasurementType::SOUND;
  std::string device_type;
  std::vector<HistoryValue> results;
  std::vector<HistoryValue> averaged;
  std::vector<HistoryValue> spectrum;
};

}  // namespace quillon
