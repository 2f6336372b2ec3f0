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
// (null for an empty slot) and the unit they are shown in, read straight
// from the ring.
void write_results_columns(std::string& out, const WindowView& window, const RingColumns& columns,
                           const std::vector<std::size_t>& kept, const std::string& target) {
  out += '[';
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t column = kept[k];
    const ColumnConversion conversion(columns.units[column], target);
    const std::string* unit = nullptr;  // null until a number converts
    if (k > 0) out += ", ";
    out += "{\"name\": ";
    append_json_string(out, columns.names[column]);
    out += ", \"values\": [";
    // The values go through a small buffer, appended to the reply a few
    // kilobytes at a time; the loop keeps its place in locals, which the
    // text it writes cannot alias.
    char chunk[4096];
    char* const last = chunk + sizeof chunk - (kMaxNumberText + 2);
    char* at = chunk;
    bool first = true;
    window.for_each_run(columns.rings[column], [&](const double* values, std::size_t length) {
      char* p = at;
      bool leading = first;
      const std::string* shown = unit;
      for (std::size_t i = 0; i < length; ++i) {
        if (p > last) {
          out.append(chunk, static_cast<std::size_t>(p - chunk));
          p = chunk;
        }
        if (!leading) {
          *p++ = ',';
          *p++ = ' ';
        }
        leading = false;
        const double sample = values ? values[i] : kHistoryNaN;
        if (std::isnan(sample)) {
          std::memcpy(p, "null", 4);
          p += 4;
        } else {
          const std::string* converted = nullptr;
          p = conversion.write(p, sample, converted);
          if (converted) shown = converted;
        }
      }
      at = p;
      first = leading;
      unit = shown;
    });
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
          // Written while the ring is held for reading: its numbers are
          // read where they lie, never copied.
          store->view_buffer_window(serial, period, [&](const WindowView& window) {
            if (window.is_empty()) return;
            const RingColumns& columns = average ? *window.averaged : *window.results;
            std::vector<std::size_t> kept;
            for (std::size_t c = 0; c < columns.names.size(); ++c) {
              const std::string& name = columns.names[c];
              if (filterText ? filterText->find(name) != std::string::npos
                             : !filter || std::find(filter->begin(), filter->end(), name) != filter->end()) {
                kept.push_back(c);
              }
            }
            if (kept.empty()) return;
            // Room for this window and, guessed from it, for those after it
            // (a value takes 6 to 9 bytes): the reply grows once, not by
            // doubling, as a copy of the part written so far would cost.
            const std::size_t guess = kept.size() * (static_cast<std::size_t>(window.count) * 8 + 64);
            if (out.capacity() < out.size() + guess) out.reserve(out.size() + guess * (serials.size() - n));

            Json entry = history_header(*window.header);
            if (window.last_real_ts) {
              entry["timestamp"] = static_cast<long long>(std::trunc(*window.last_real_ts * 1000.0));
            }
            LaterReplyParts results;
            entry["results"] = results.add([&](std::string& text) {
              write_results_columns(text, window, columns, kept,
                                    history_target_unit(vibrationsDB, window.context_type, *window.device_type));
            });
            if (!firstEntry) out += ", ";
            firstEntry = false;
            append_reply_text(out, entry, results);
          });
        }
        out += ']';
      });
}

}  // namespace quillon
