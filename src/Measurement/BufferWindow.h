#pragma once
// An immutable snapshot of the newest slots of one instrument's history,
// with null for every slot that holds no value, the silent seconds up to
// now included.
#include <optional>
#include <string>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "core/JsonText.h"
#include "core/KeyedHash.h"

namespace quillon {

using HistoryColumn = std::vector<std::optional<double>>;

// The kinds of columns a window copies. A reply reads one kind, and an hour
// of every kind is many times the numbers it needs.
struct WindowParts {
  bool results = true;
  bool averaged = true;
  bool spectrum = true;
};

// Once named _BufferWindow.
struct BufferWindow {
  long long count = 0;
  std::vector<std::optional<double>> timestamps;
  std::vector<std::string> result_cols;
  std::vector<std::string> avg_cols;
  std::vector<std::string> spectrum_cols;
  KeyedStringMap<HistoryColumn> result_data;
  KeyedStringMap<HistoryColumn> avg_data;
  KeyedStringMap<HistoryColumn> spectrum_data;
  KeyedStringMap<std::string> result_units;
  KeyedStringMap<std::string> avg_units;
  KeyedStringMap<std::string> spectrum_units;
  Json header = Json::object();
  MeasurementType context_type = MeasurementType::SOUND;
  std::string device_type;
  std::optional<double> last_real_ts;

  static BufferWindow empty(Json header, MeasurementType context_type, std::string device_type);
  bool is_empty() const { return count == 0; }
};

}  // namespace quillon
