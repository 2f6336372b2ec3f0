#include "requestActions/setSetup.h"

#include <stdexcept>

#include "requestActions/Base64.h"
#include "requestActions/SetupTransfer.h"

namespace quillon {

setSetupAction::setSetupAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.setSetup.setSetupAction", std::move(dsc), std::move(services)) {
  name = "setSetup";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setSetupAction::execute(Request& request, const ActionArgs&) {
  log().warning("handling set Setup");
  const Json params = request_params(request);
  const Json device = param(params, "device");
  const bool overwrite = json_truthy(param(params, "overwrite"));
  const Json file = param(params, "file");
  if (!given(file)) {
    request.errors.push_back("The \"file\" parameter is missing");
    return;
  }
  if (!file.is_string()) throw std::invalid_argument("the setup file must be Base64 text");
  const setupFile setup(base64_decode(file.get_ref<const std::string&>()));
  if (!given(device)) {
    request.errors.push_back("The \"device\" parameter is missing");
    return;
  }
  if (auto refused = refused_setup_name(setup)) {
    request.errors.push_back(*refused);
    return;
  }
  bool found = false;
  for (const auto& d : services_.instruments()) {
    if (!d || !device_equals(*d, device)) continue;
    found = true;
    mark(d->serial());
    if (!d->checkSetupCompatibility(setup.content)) {
      request.errors.push_back("The setup file is not compatible with the device");
      continue;
    }
    if (auto failed = write_and_load_setup(*d, setup, overwrite)) request.errors.push_back(*failed);
  }
  if (!found) request.errors.push_back("Device not found");
}

}  // namespace quillon
