#include "requestActions/getSetup.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "requestActions/Base64.h"

namespace quillon {

std::string failure_class_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

getSetupAction::getSetupAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.getSetup.getSetupAction", std::move(dsc), std::move(services)) {
  name = "getSetup";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getSetupAction::execute(Request& request, const ActionArgs&) {
  const Json params = request_params(request);
  const Json device = param(params, "device");
  const std::string D = printed_value(device);
  log().info("general", "getSetup: requested for device=" + D);
  if (!given(device)) {
    request.errors.push_back("The \"device\" parameter is missing");
    return;
  }
  try {
    const auto instruments = services_.instruments();
    std::shared_ptr<Device> found;
    for (const auto& d : instruments) {
      if (d && device_equals(*d, device)) {
        found = d;
        break;
      }
    }
    if (!found) {
      std::vector<std::string> serials;
      for (const auto& d : instruments) {
        if (d) serials.push_back(d->serial());
      }
      log().warning("getSetup: device " + D + " not found in connected devices (available: " + printed_list(serials) +
                    ")");
      request.errors.push_back("Device " + D + " is not connected");
      return;
    }
    log().info("general", "getSetup: device " + D + " found (type=" + found->type() +
                              ", connected=" + (found->isConnected() ? "True" : "False") + ")");
    mark(found->serial());
    const auto file = found->connection()->downloadSetup();
    if (!file) {
      log().error("getSetup: downloadSetup returned None for device " + D + " \u2014 device may be unresponsive");
      request.errors.push_back("Failed to download setup from device (timeout or connection error)");
      return;
    }
    log().info("general", "getSetup: success for device " + D + ", setup size=" + std::to_string(file->size()) +
                              " bytes");
    Json reply = Json::object();
    reply["Response"] = Json::object({{"setupfile", base64_encode(*file)}});
    request.add_to_Response(reply);
  } catch (const std::exception& e) {
    log().error("getSetup: error for device " + D + ": " + failure_class_name(e) + ": " + e.what());
    throw;
  }
}

}  // namespace quillon
