#pragma once
// "getResultsHistory": up to an hour of per-second results of each
// instrument from the history, gaps as nulls, in the instrument's unit.
#include "requestActions/DeviceAction.h"

namespace quillon {

class getHistoricalResultsAction : public DeviceAction {
 public:
  explicit getHistoricalResultsAction(std::shared_ptr<PartSizeChooser> dsc = nullptr,
                                      DeviceActionServices services = {});
  void execute(Request& request, const ActionArgs& args) override;
};

}  // namespace quillon
