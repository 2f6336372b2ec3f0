#include "requestActions/getResults.h"

#include <stdexcept>

#include "Measurement/Measurement.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/UnitConverter.h"
#include "requestActions/BadParameter.h"

namespace quillon {

namespace {

// "average" counts only as the JSON true or the number 1.
bool average_requested(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  return false;
}

}  // namespace

GetResultsAction::GetResultsAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.getResults.GetResultsAction", std::move(dsc), std::move(services)) {
  name = "getResults";
  tokenRequire(external_level(services_));
}

void GetResultsAction::execute(Request& request, const ActionArgs&) {
  request.response_["Response"] = Json::array();
  const Json params = request_params(request);
  const Json devices = param(params, "devices");
  const Json results = param(params, "results");
  const bool average = average_requested(param(params, "average"));
  const bool vibrationsDB = given(param(params, "vibrationsDB"));

  // A list names results exactly; a text selects every result whose name occurs in it.
  std::vector<std::string> wanted;
  std::optional<std::string> wantedText;
  if (results.is_array()) {
    for (const auto& r : results) {
      if (r.is_string()) wanted.push_back(r.get<std::string>());
    }
  } else if (results.is_string()) {
    if (!results.get_ref<const std::string&>().empty()) wantedText = results.get<std::string>();
  } else if (given(results)) {
    throw BadParameter("results", "a list of names or a text");
  }

  auto& history = services_.the_history();
  for (const auto& entry : services_.select(devices)) {
    mark(entry.serial);
    std::shared_ptr<Measurement> record;
    try {
      record = history.get(entry.serial);
    } catch (const std::out_of_range&) {
      continue;  // connected, not polled yet
    }
    if (!record) continue;
    MeasurementReply reply = average ? record->getaveraged(wanted) : record->get(wanted);
    if (reply.empty()) continue;
    if (wantedText && reply.results) {
      std::vector<ValuePtr> kept;
      for (auto& v : *reply.results) {
        if (v && wantedText->find(v->name()) != std::string::npos) kept.push_back(v);
      }
      reply.results = std::move(kept);
    }
    std::optional<std::string> unit;
    if (vibrationsDB && record->measurement_type() == MeasurementType::VIBRATION) {
      unit = kUnitDecibel;
    } else {
      unit = MeasurementParser::getDesiredUnit(record->context());
    }
    if (reply.results) {
      // The reply's values are copies: converting them leaves the shared
      // record, and every other caller, with the values as read.
      for (auto& v : *reply.results) {
        if (!v) continue;
        try {
          UnitConverter::convert(*v, unit);
        } catch (const std::exception&) {
          log().warning("Problem converting unit");
          break;
        }
      }
    }
    request.response_["Response"].push_back(reply.to_json());
  }
}

}  // namespace quillon
