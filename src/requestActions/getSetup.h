#pragma once
// "getSetup": the current setup file of one connected instrument, Base64.
#include "requestActions/DeviceAction.h"

namespace quillon {

class getSetupAction : public DeviceAction {
 public:
  explicit getSetupAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

// The class name of a failure for log lines ("Disconnected", "runtime_error").
std::string failure_class_name(const std::exception& e);

}  // namespace quillon
