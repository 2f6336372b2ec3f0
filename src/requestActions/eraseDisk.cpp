#include "requestActions/eraseDisk.h"

namespace quillon {

eraseDiskAction::eraseDiskAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.eraseDisk.eraseDiskAction", std::move(dsc), std::move(services)) {
  name = "eraseDisk";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void eraseDiskAction::execute(Request& request, const ActionArgs&) {
  try {
    log().warning("handling erase disk");
    const Json device = param(request_params(request), "device");
    if (!given(device)) {
      request.errors.push_back("The \"device\" parameter is missing");
      return;
    }
    bool matched = false;
    try {
      for (const auto& instrument : services_.instruments()) {
        if (!instrument || !device_equals(*instrument, device)) continue;
        matched = true;
        mark(instrument->serial());
        const auto erased = instrument->connection()->eraseDisk();
        if (erased && *erased) {
          request.add_to_Response(Json{{"Response", {{"message", "Working directory erased"}}}});
        } else if (erased) {
          request.errors.push_back("error erasing working directory, is measurement stopped?");
        } else {
          request.warnings.push_back("Erasing disk may take a while, device might be unresponsive");
        }
      }
    } catch (const std::exception& e) {
      log().error("Error erase disk", e.what());
      throw;
    }
    if (!matched) request.errors.push_back("Device not found");
  } catch (const std::exception& e) {
    log().error("erase disk error", e.what());
    throw;
  }
}

}  // namespace quillon
