#include "requestActions/getResultsHistory.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/ReplyText.h"
#include "requestActions/BadParameter.h"
#include "requestActions/HistoryConversion.h"

namespace quillon {

getHistoricalResultsAction::getHistoricalResultsAction(std::shared_ptr<PartSizeChooser> dsc,
                                                       DeviceActionServices services)
    : DeviceAction("requestActions.getHistoricalResults.getHistoricalResultsAction", std::move(dsc),
                   std::move(services)) {
  name = "getResultsHistory";
  tokenRequire(external_level(services_));
}

void getHistoricalResultsAction::execute(Request& request, const ActionArgs&) {
  request.response_["Response"] = Json::array();
  const Json params = request_params(request);
  const bool vibrationsDB = given(param(params, "vibrationsDB"));
  const Json results = param(params, "results");
  const Json averageParam = param(params, "average");
  const bool average = averageParam.is_boolean() && averageParam.get<bool>();
  const Json devices = param(params, "devices");
  const long long period = history_period(params.contains("period") ? params["period"] : Json(300));

  // A list names columns exactly; a text, as for the latest results,
  // keeps every column whose name occurs in it.
  std::optional<std::vector<std::string>> filter;
  std::optional<std::string> filterText;
  if (given(results)) {
    if (results.is_array()) {
      filter.emplace();
      for (const auto& r : results) {
        if (r.is_string()) filter->push_back(r.get<std::string>());
      }
    } else if (results.is_string()) {
      filterText = results.get<std::string>();
    } else {
      throw BadParameter("results", "a list of names or a text");
    }
  }

  auto& history = services_.the_history();
  std::vector<std::string> serials;
  if (given(devices)) {
    for (const auto& entry : services_.select(devices)) serials.push_back(entry.serial);
  } else {
    serials = history.known_serials();
  }

  for (const auto& serial : serials) {
    mark(serial);
    const auto window = history.get_buffer_window(serial, period, WindowParts{!average, average, false});
    if (!window || window->is_empty()) continue;
    const auto& cols = average ? window->avg_cols : window->result_cols;
    const auto& data = average ? window->avg_data : window->result_data;
    const auto& units = average ? window->avg_units : window->result_units;

    std::vector<std::string> kept;
    for (const auto& c : cols) {
      if (filterText ? filterText->find(c) != std::string::npos
                     : !filter || std::find(filter->begin(), filter->end(), c) != filter->end()) {
        kept.push_back(c);
      }
    }
    if (kept.empty()) continue;

    const std::string target = history_target_unit(vibrationsDB, window->context_type, window->device_type);
    // The list of columns is written as reply text, straight from the numbers.
    std::string resultText = "[";
    resultText.reserve(kept.size() * (static_cast<std::size_t>(window->count) * 8 + 64));
    for (const auto& column : kept) {
      auto u = units.find(column);
      const ColumnConversion conversion(u == units.end() ? std::string(kUnitDecibelText) : u->second, target);
      const std::string* unit = nullptr;  // null until a number converts
      auto d = data.find(column);
      const HistoryColumn* samples = d == data.end() ? nullptr : &d->second;
      if (resultText.size() > 1) resultText += ", ";
      resultText += "{\"name\": ";
      append_json_string(resultText, column);
      resultText += ", \"values\": [";
      for (long long i = 0; i < window->count; ++i) {
        if (i > 0) resultText += ", ";
        const bool present = samples && i < static_cast<long long>(samples->size()) && (*samples)[i] &&
                             !std::isnan(*(*samples)[i]);
        if (!present) {
          resultText += "null";
          continue;
        }
        if (const std::string* shown = conversion.append(resultText, *(*samples)[i])) unit = shown;
      }
      resultText += "], \"unit\": ";
      if (unit) {
        append_json_string(resultText, *unit);
      } else {
        resultText += "null";
      }
      resultText += '}';
    }
    resultText += ']';

    Json entry = history_header(window->header);
    if (window->last_real_ts) entry["timestamp"] = static_cast<long long>(std::trunc(*window->last_real_ts * 1000.0));
    entry["results"] = prewritten_json(resultText);
    request.response_["Response"].push_back(std::move(entry));
  }
}

}  // namespace quillon
