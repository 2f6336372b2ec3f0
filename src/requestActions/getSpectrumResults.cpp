#include "requestActions/getSpectrumResults.h"

#include <stdexcept>

#include "Measurement/Measurement.h"
#include "Measurement/MeasurementParser.h"
#include "Measurement/UnitConverter.h"

namespace quillon {

getSpectrumAction::getSpectrumAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.getSpectrum.getSpectrumAction", std::move(dsc), std::move(services)) {
  name = "getSpectrumResults";
  tokenRequire(external_level(services_));
}

void getSpectrumAction::execute(Request& request, const ActionArgs&) {
  request.response_["Response"] = Json::array();
  const Json params = request_params(request);
  const bool vibrationsDB = given(param(params, "vibrationsDB"));
  Json devices = param(params, "devices");
  if (devices.is_null()) devices = Json::array();

  auto& history = services_.the_history();
  for (const auto& entry : services_.select(devices)) {
    std::shared_ptr<Measurement> record;
    try {
      record = history.get(entry.serial);
    } catch (const std::out_of_range&) {
      continue;
    }
    if (!record) continue;
    mark(entry.serial);
    if (record->measurement_type() == MeasurementType::METEO) continue;
    std::optional<std::string> unit;
    if (vibrationsDB && record->measurement_type() == MeasurementType::VIBRATION) {
      unit = kUnitDecibel;
    } else {
      unit = MeasurementParser::getDesiredUnit(record->context());
    }
    // The bands are built for this call; converting them changes nothing shared.
    // A spectrum that cannot be labelled (its instrument did not say which
    // kind it is) costs that instrument its entry, not the others theirs.
    MeasurementReply reply;
    try {
      reply = record->get_spectrum();
    } catch (const std::exception& e) {
      log().warning("spectrum of " + entry.serial + " not answered: " + e.what());
      continue;
    }
    if (reply.empty()) continue;
    if (reply.results) {
      for (auto& band : *reply.results) {
        if (band) UnitConverter::convert(*band, unit);
      }
    }
    request.response_["Response"].push_back(reply.to_json());
  }
}

}  // namespace quillon
