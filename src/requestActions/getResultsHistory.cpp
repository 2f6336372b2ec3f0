#include "requestActions/getResultsHistory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/Numbers.h"
#include "core/ReplyText.h"
#include "requestActions/BadParameter.h"
#include "requestActions/HistoryConversion.h"

namespace quillon {

namespace {

// The "results" list of one window: per kept column its name, its values
// (null for an empty slot) and the unit they are shown in.
void write_results_columns(std::string& out, const BufferWindow& window, const std::vector<const std::string*>& kept,
                           bool average, const std::string& target) {
  const auto& data = average ? window.avg_data : window.result_data;
  const auto& units = average ? window.avg_units : window.result_units;
  const auto count = static_cast<std::size_t>(window.count);
  out += '[';
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::string& column = *kept[k];
    auto u = units.find(column);
    const ColumnConversion conversion(u == units.end() ? std::string(kUnitDecibelText) : u->second, target);
    const std::string* unit = nullptr;  // null until a number converts
    auto d = data.find(column);
    const HistoryColumn* samples = d == data.end() ? nullptr : &d->second;
    const std::size_t present = samples ? std::min(samples->size(), count) : 0;
    if (k > 0) out += ", ";
    out += "{\"name\": ";
    append_json_string(out, column);
    out += ", \"values\": [";
    // The values go through a small buffer, appended to the reply a few
    // kilobytes at a time.
    char chunk[4096];
    char* at = chunk;
    for (std::size_t i = 0; i < count; ++i) {
      if (at > chunk + sizeof chunk - (kMaxNumberText + 2)) {
        out.append(chunk, static_cast<std::size_t>(at - chunk));
        at = chunk;
      }
      if (i > 0) {
        *at++ = ',';
        *at++ = ' ';
      }
      const std::optional<double>* sample = i < present ? &(*samples)[i] : nullptr;
      if (!sample || !*sample || std::isnan(**sample)) {
        std::memcpy(at, "null", 4);
        at += 4;
      } else {
        const std::string* shown = nullptr;
        at = conversion.write(at, **sample, shown);
        if (shown) unit = shown;
      }
    }
    out.append(chunk, static_cast<std::size_t>(at - chunk));
    out += "], \"unit\": ";
    if (unit) {
      append_json_string(out, *unit);
    } else {
      out += "null";
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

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

  for (const auto& serial : serials) mark(serial);

  // The list is written with the reply, straight into its text: one
  // instrument's window at a time, each column converted and written in one
  // pass, so the reply is built once and no copy of it is made.
  LastValueContainer* store = &history;
  request.response_["Response"] = request.write_with_reply(
      [store, serials = std::move(serials), period, average, vibrationsDB, filter = std::move(filter),
       filterText = std::move(filterText)](std::string& out) {
        out += '[';
        bool firstEntry = true;
        for (std::size_t n = 0; n < serials.size(); ++n) {
          const std::string& serial = serials[n];
          const auto window = store->get_buffer_window(serial, period, WindowParts{!average, average, false});
          if (!window || window->is_empty()) continue;
          const auto& cols = average ? window->avg_cols : window->result_cols;
          std::vector<const std::string*> kept;
          for (const auto& c : cols) {
            if (filterText ? filterText->find(c) != std::string::npos
                           : !filter || std::find(filter->begin(), filter->end(), c) != filter->end()) {
              kept.push_back(&c);
            }
          }
          if (kept.empty()) continue;
          // Room for this window and, guessed from it, for those after it
          // (a value takes 6 to 9 bytes): the reply grows once, not by
          // doubling, as a copy of the part written so far would cost.
          const std::size_t guess = kept.size() * (static_cast<std::size_t>(window->count) * 8 + 64);
          if (out.capacity() < out.size() + guess) out.reserve(out.size() + guess * (serials.size() - n));

          Json entry = history_header(window->header);
          if (window->last_real_ts) {
            entry["timestamp"] = static_cast<long long>(std::trunc(*window->last_real_ts * 1000.0));
          }
          LaterReplyParts results;
          entry["results"] = results.add([&](std::string& text) {
            write_results_columns(text, *window, kept, average,
                                  history_target_unit(vibrationsDB, window->context_type, window->device_type));
          });
          if (!firstEntry) out += ", ";
          firstEntry = false;
          append_reply_text(out, entry, results);
        }
        out += ']';
      });
}

}  // namespace quillon
