#pragma once
// "sendRawCommand": one protocol command passed unchanged to the selected
// instruments, each instrument's own reply text answered.
#include "requestActions/DeviceAction.h"

namespace quillon {

class sendRawCommandAction : public DeviceAction {
 public:
  static constexpr int kTimeoutMs = 5000;

  explicit sendRawCommandAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
