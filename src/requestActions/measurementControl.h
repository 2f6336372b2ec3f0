#pragma once
// "startMeasurement" and "stopMeasurement": the measurement of the
// selected instruments switched on or off.
#include "requestActions/DeviceAction.h"

namespace quillon {

class MeasurementSwitchAction : public DeviceAction {
 public:
  void execute(Request& request, const ActionArgs& args) override;

 protected:
  MeasurementSwitchAction(std::string_view className, std::string command, bool turnOn,
                          std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services);

 private:
  bool turnOn_;
};

class startMeasurementAction : public MeasurementSwitchAction {
 public:
  explicit startMeasurementAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
};

class stopMeasurementAction : public MeasurementSwitchAction {
 public:
  explicit stopMeasurementAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
};

}  // namespace quillon
