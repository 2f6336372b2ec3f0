#include "requestActions/getStatus.h"

namespace quillon {

getStatusAction::getStatusAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.getStatus.getStatusAction", std::move(dsc), std::move(services)) {
  name = "getStatus";
  tokenRequire(external_level(services_));
}

void getStatusAction::execute(Request& request, const ActionArgs&) {
  request.response_["Response"] = Json::array();
  const Json params = request_params(request);
  for (const auto& entry : services_.select(param(params, "devices"))) {
    mark(entry.serial);
    if (!entry.device) continue;  // the weather station has no status
    request.response_["Response"].push_back(entry.device->get_device_status());
  }
}

}  // namespace quillon
