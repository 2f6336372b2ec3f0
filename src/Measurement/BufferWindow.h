#pragma once
// An immutable snapshot of the newest slots of one instrument's history,
// with null for every slot that holds no value, the silent seconds up to
// now included.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Measurement/MeasurementType.h"
#include "core/JsonText.h"

namespace quillon {

using HistoryColumn = std::vector<std::optional<double>>;

// Once named _BufferWindow.
struct BufferWindow {
  long long count = 0;
  std::vector<std::optional<double>> timestamps;
  std::vector<std::string> result_cols;
  std::vector<std::string> avg_cols;
  std::vector<std::string> spectrum_cols;
  std::unordered_map<std::string, HistoryColumn> result_data;
  std::unordered_map<std::string, HistoryColumn> avg_data;
  std::unordered_map<std::string, HistoryColumn> spectrum_data;
  std::unordered_map<std::string, std::string> result_units;
  std::unordered_map<std::string, std::string> avg_units;
  std::unordered_map<std::string, std::string> spectrum_units;
  Json header = Json::object();
  MeasurementType context_type = MeasurementType::SOUND;
  std::string device_type;
  std::optional<double> last_real_ts;

  static BufferWindow empty(Json header, MeasurementType context_type, std::string device_type);
  bool is_empty() const { return count == 0; }
};

}  // namespace quillon
