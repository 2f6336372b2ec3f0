#include "requestActions/sendRawCommand.h"

#include "requestActions/BadParameter.h"

namespace quillon {

sendRawCommandAction::sendRawCommandAction(std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services)
    : DeviceAction("requestActions.sendRawCommand.sendRawCommandAction", std::move(dsc), std::move(services)) {
  name = "sendRawCommand";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void sendRawCommandAction::execute(Request& request, const ActionArgs&) {
  const Json params = request_params(request);
  const Json devices = param(params, "devices");
  const Json command = param(params, "command");
  if (!given(command)) {
    request.errors.push_back("The \"command\" parameter is missing");
    return;
  }
  if (!command.is_string()) throw BadParameter("command", "a text");
  const auto& text = command.get_ref<const std::string&>();
  request.response_["Response"] = Json::array();
  for (const auto& entry : services_.select(devices)) {
    if (!entry.device) continue;
    mark(entry.serial);
    // Through the logging link: the command and reply are logged escaped.
    const std::string reply = entry.device->connection()->connectionInterface->read_singleStr(text, true, kTimeoutMs);
    Json item = Json::object();
    item["serial"] = entry.serial;
    item["response"] = reply;
    request.response_["Response"].push_back(std::move(item));
  }
}

}  // namespace quillon
