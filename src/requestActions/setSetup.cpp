#include "requestActions/setSetup.h"

#include <stdexcept>

#include "requestActions/BadParameter.h"
#include "requestActions/Base64.h"
#include "requestActions/SetupTransfer.h"

namespace quillon {

namespace {

// A setup file holds its instrument's type number in bytes 64 and 65.
constexpr std::size_t kShortestSetup = 66;

// The setup file a client sent as Base64 text.
setupFile setup_of(const Json& file) {
  const char* const expected = "a setup file as Base64 text";
  if (!file.is_string()) throw BadParameter("file", expected);
  std::optional<setupFile> setup;
  try {
    setup.emplace(base64_decode(file.get_ref<const std::string&>()));
  } catch (const std::invalid_argument&) {
    // Bad padding, a character outside Base64, or a name that is not UTF-8.
    throw BadParameter("file", expected);
  }
  if (setup->content.size() < kShortestSetup) throw BadParameter("file", expected);
  return std::move(*setup);
}

}  // namespace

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
  const setupFile setup = setup_of(file);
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
