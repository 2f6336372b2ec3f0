#pragma once
// "getStatus": each selected instrument's status, read from it now.
#include "requestActions/DeviceAction.h"

namespace quillon {

class getStatusAction : public DeviceAction {
 public:
  explicit getStatusAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
