#include "requestActions/getSpectrumHistory.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "core/KeyedHash.h"
#include "core/ReplyText.h"
#include "requestActions/BadParameter.h"
#include "requestActions/HistoryConversion.h"

namespace quillon {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The columns of one band: its whole column and its axis columns.
struct Band {
  std::optional<std::string> whole;
  std::array<std::optional<std::string>, 3> axes;
};

}  // namespace

std::optional<std::pair<int, std::size_t>> match_axis_tag(const std::string& name) {
  if (name.size() < 3 || name[0] != '[' || name[2] != ']') return std::nullopt;
  int axis;
  switch (name[1]) {
    case 'X': case 'x': axis = 0; break;
    case 'Y': case 'y': axis = 1; break;
    case 'Z': case 'z': axis = 2; break;
    default: return std::nullopt;
  }
  std::size_t i = 3;
  while (i < name.size() && is_space(name[i])) ++i;
  return std::make_pair(axis, i);
}

AxisMap _parse_axis_map(const Json& requestedvalues) {
  AxisMap out;
  if (!given(requestedvalues)) return out;
  if (!requestedvalues.is_array()) throw BadParameter("results", "a list of names");
  out.bare_filter.emplace();
  std::set<std::string> taken;
  for (const auto& item : requestedvalues) {
    if (!item.is_string()) throw BadParameter("results", "a list of names");
    const auto& name = item.get_ref<const std::string&>();
    if (!taken.insert(name).second) continue;  // asked twice, answered once
    if (auto tag = match_axis_tag(name)) {
      const std::string bare = name.substr(tag->second);
      out.bare_filter->insert(bare);
      out.axis_map[bare].emplace_back(name, tag->first);
    } else {
      out.bare_filter->insert(name);
      out.axis_map[name].emplace_back(name, std::nullopt);
    }
  }
  return out;
}

getHistoricalSpectrumAction::getHistoricalSpectrumAction(std::shared_ptr<PartSizeChooser> dsc,
                                                         DeviceActionServices services)
    : DeviceAction("requestActions.getHistoricalSpectrum.getHistoricalSpectrumAction", std::move(dsc),
                   std::move(services)) {
  name = "getSpectrumHistory";
  tokenRequire(external_level(services_));
}

void getHistoricalSpectrumAction::execute(Request& request, const ActionArgs&) {
  request.response_["Response"] = Json::array();
  const Json params = request_params(request);
  const bool vibrationsDB = given(param(params, "vibrationsDB"));
  Json devices = param(params, "devices");
  if (devices.is_null()) devices = Json::array();
  const Json periodParam = params.contains("period") ? params["period"] : Json(300);
  const AxisMap axes = _parse_axis_map(param(params, "results"));
  const long long period = history_period(periodParam);

  auto outputs_of = [&](const std::string& bare) -> std::vector<AxisOutput> {
    if (axes.axis_map.empty()) return {{bare, std::nullopt}};
    auto it = axes.axis_map.find(bare);
    if (it == axes.axis_map.end()) return {{bare, std::nullopt}};
    return it->second;
  };

  auto& history = services_.the_history();
  for (const auto& entry : services_.select(devices)) {
    mark(entry.serial);
    const auto window = history.get_buffer_window(entry.serial, period, WindowParts{false, false, true});
    if (!window || window->is_empty()) continue;
    if (window->context_type == MeasurementType::METEO) continue;

    const std::string target = history_target_unit(vibrationsDB, window->context_type, window->device_type);

    // Group the columns into bands, in the order their first column comes.
    std::vector<std::string> bandOrder;
    KeyedStringMap<Band> bands;
    for (const auto& column : window->spectrum_cols) {
      std::string bare = column;
      std::optional<int> axis;
      if (auto tag = match_axis_tag(column)) {
        bare = column.substr(tag->second);
        axis = tag->first;
      }
      auto [it, fresh] = bands.try_emplace(bare);
      if (fresh) bandOrder.push_back(bare);
      if (axis) {
        it->second.axes[*axis] = column;
      } else {
        it->second.whole = column;
      }
    }
    auto passes = [&](const std::string& bare) { return !axes.bare_filter || axes.bare_filter->count(bare) > 0; };

    // One producer per output key, in key order: a single column, or the
    // three axis columns of a whole vibration band.
    struct Producer {
      std::string key;
      bool triple = false;
      std::array<std::optional<std::string>, 3> columns;
    };
    std::vector<Producer> producers;
    for (const auto& bare : bandOrder) {
      if (!passes(bare)) continue;
      const Band& band = bands[bare];
      for (const auto& [outputKey, axis] : outputs_of(bare)) {
        // A named copy: a lambda may not capture a structured binding (clang 14).
        const std::string& key = outputKey;
        if (std::any_of(producers.begin(), producers.end(), [&key](const Producer& p) { return p.key == key; })) continue;
        Producer p{key, false, {}};
        if (axis) {
          p.columns[0] = band.axes[*axis];
        } else if (band.whole) {
          p.columns[0] = band.whole;
        } else {
          p.triple = true;
          p.columns = band.axes;
        }
        producers.push_back(std::move(p));
      }
    }
    if (producers.empty()) continue;

    // Each needed column converted and written once, whatever number of
    // keys reads it: the texts of its slots one after the other.
    struct ColumnText {
      std::string text;
      std::vector<std::size_t> ends;  // the end of each slot's text
      std::string_view slot(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(begin, ends[i] - begin);
      }
    };
    KeyedStringMap<ColumnText> converted;
    const auto count = static_cast<std::size_t>(window->count);
    auto convert_column = [&](const std::string& column) {
      if (converted.count(column)) return;
      auto u = window->spectrum_units.find(column);
      const ColumnConversion conversion(u == window->spectrum_units.end() ? std::string(kUnitDecibelText) : u->second,
                                        target);
      auto d = window->spectrum_data.find(column);
      ColumnText out;
      out.text.reserve(count * 8);
      out.ends.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        std::optional<double> sample;
        if (d != window->spectrum_data.end() && i < d->second.size()) sample = d->second[i];
        if (!sample || std::isnan(*sample)) {
          out.text += "null";
        } else {
          conversion.append(out.text, *sample);
        }
        out.ends.push_back(out.text.size());
      }
      converted.emplace(column, std::move(out));
    };
    for (const auto& bare : bandOrder) {
      if (!passes(bare)) continue;
      const Band& band = bands[bare];
      if (band.whole) convert_column(*band.whole);
      for (const auto& a : band.axes) {
        if (a) convert_column(*a);
      }
    }
    // Column pointers per producer, so the slot loop does no lookups.
    std::vector<std::array<const ColumnText*, 3>> sources;
    for (const auto& p : producers) {
      std::array<const ColumnText*, 3> src{nullptr, nullptr, nullptr};
      for (int a = 0; a < 3; ++a) {
        if (p.columns[a]) src[a] = &converted[*p.columns[a]];
      }
      sources.push_back(src);
    }

    bool anyStamp = false;
    for (std::size_t i = 0; i < count && !anyStamp; ++i) {
      anyStamp = i < window->timestamps.size() && window->timestamps[i].has_value();
    }
    auto append_slot = [](std::string& text, const ColumnText* column, std::size_t i) {
      if (column) {
        text += column->slot(i);
      } else {
        text += "null";
      }
    };
    std::string resultText = "[";
    for (std::size_t k = 0; k < producers.size(); ++k) {
      if (k > 0) resultText += ", ";
      resultText += "{\"name\": ";
      append_json_string(resultText, producers[k].key);
      resultText += ", \"values\": [";
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) resultText += ", ";
        const bool stamped = i < window->timestamps.size() && window->timestamps[i].has_value();
        if (!stamped) {
          resultText += "null";
        } else if (producers[k].triple) {
          resultText += '[';
          for (int a = 0; a < 3; ++a) {
            if (a > 0) resultText += ", ";
            append_slot(resultText, sources[k][a], i);
          }
          resultText += ']';
        } else {
          append_slot(resultText, sources[k][0], i);
        }
      }
      resultText += "], \"unit\": ";
      if (anyStamp) {
        append_json_string(resultText, target);
      } else {
        resultText += "null";
      }
      resultText += '}';
    }
    resultText += ']';

    Json out = anyStamp ? history_header(window->header) : Json::object();
    if (window->last_real_ts) out["timestamp"] = static_cast<long long>(std::trunc(*window->last_real_ts * 1000.0));
    out["results"] = prewritten_json(resultText);
    request.response_["Response"].push_back(std::move(out));
  }
}

}  // namespace quillon
