#pragma once
// "getStatus": each selected instrument's status, read from it now.
#include "DeviceAction.h"

namespace quillon {

class getStatusAction : public DeviceAction {
 public:
  explicit getStatusAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
