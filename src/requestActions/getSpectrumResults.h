#pragma once
// "getSpectrumResults": the labelled spectrum of each selected instrument's
// latest record, in the unit that suits the instrument.
#include "requestActions/DeviceAction.h"

namespace quillon {

class getSpectrumAction : public DeviceAction {
 public:
  explicit getSpectrumAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
