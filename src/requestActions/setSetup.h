#pragma once
// "setSetup": a setup file sent by a client (Base64) uploaded to one
// connected instrument of its type and loaded there by its name.
#include "requestActions/DeviceAction.h"

namespace quillon {

class setSetupAction : public DeviceAction {
 public:
  explicit setSetupAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
