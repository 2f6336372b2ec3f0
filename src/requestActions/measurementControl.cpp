#include "requestActions/measurementControl.h"

namespace quillon {

MeasurementSwitchAction::MeasurementSwitchAction(std::string_view className, std::string command, bool turnOn,
                                                 std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction(className, std::move(dsc), std::move(services)), turnOn_(turnOn) {
  name = std::move(command);
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void MeasurementSwitchAction::execute(Request& request, const ActionArgs&) {
  const Json params = request_params(request);
  for (const auto& entry : services_.select(param(params, "devices"))) {
    if (!entry.device) continue;
    mark(entry.serial);
    // A lost instrument (Disconnected) ends the request; a failed write is
    // an error for this instrument and the others still get the command.
    if (!entry.device->connection()->set_measurement_active(turnOn_)) {
      request.errors.push_back(std::string(turnOn_ ? "Starting" : "Stopping") + " the measurement failed on device " +
                               entry.serial);
    }
  }
}

startMeasurementAction::startMeasurementAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : MeasurementSwitchAction("requestActions.measurementControl.startMeasurementAction", "startMeasurement", true,
                              std::move(dsc), std::move(services)) {}

stopMeasurementAction::stopMeasurementAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : MeasurementSwitchAction("requestActions.measurementControl.stopMeasurementAction", "stopMeasurement", false,
                              std::move(dsc), std::move(services)) {}

}  // namespace quillon
