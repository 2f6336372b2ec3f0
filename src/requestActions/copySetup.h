#pragma once
// "copySetup": one instrument's current setup written to other connected
// instruments of a compatible type and loaded there.
#include "requestActions/DeviceAction.h"

namespace quillon {

class copySetupAction : public DeviceAction {
 public:
  explicit copySetupAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
