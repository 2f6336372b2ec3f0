#pragma once
// "eraseDisk": one connected instrument erases its working folder.
#include "requestActions/FileActionSupport.h"

namespace quillon {

class eraseDiskAction : public DeviceAction {
 public:
  explicit eraseDiskAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
