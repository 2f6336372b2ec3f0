#pragma once
// "getResults": the named results of each selected instrument's latest
// record, plain or averaged, in the unit that suits the instrument.
#include "requestActions/DeviceAction.h"

namespace quillon {

class GetResultsAction : public DeviceAction {
 public:
  explicit GetResultsAction(std::shared_ptr<PartSizeChooser> dsc = nullptr, DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
