#include "requestActions/setNewPassword.h"

#include "UserInterface/Request.h"
#include "UserInterface/RequestSettings.h"
#include "core/Logger.h"
#include "requestActions/login.h"

namespace quillon {

namespace {
Json text_param(const Json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? Json("") : *it;
}
}  // namespace

setNewPasswordAction::setNewPasswordAction(std::shared_ptr<PasswordHelper> helper, EventManager* events,
                                           TokenManager& tokens, LoginAttempts& attempts)
    : Action("requestActions.setNewPassword.setNewPasswordAction"),
      passwordHelper(std::move(helper)),
      eventManager(events),
      tokens_(tokens),
      attempts_(attempts) {
  name = "setNewPassword";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setNewPasswordAction::execute(Request& request, const ActionArgs&) {
  request_logger().info("general", "setNewPasswordAction execute");
  Json params = Json::object();
  if (auto it = request.command.find("Params"); it != request.command.end() && it->is_object()) params = *it;
  const Json oldPassword = text_param(params, "oldPassword");
  request_logger().info("general", "Password change requested");
  // The old password is a password guess like a sign-in: same limit.
  const std::string ip = request.clientIp.value_or("");
  if (attempts_._is_rate_limited(ip)) {
    request_logger().warning("setNewPasswordAction: rate limited IP " + ip);
    request.errors.emplace_back(kTooManyLoginAttempts);
    return;
  }
  if (!password_matches(*passwordHelper, oldPassword, "oldPassword")) {
    attempts_._record_failed_attempt(ip);
    request.errors.emplace_back(kWrongPassword);
    return;
  }
  const Json newPassword = text_param(params, "newPassword");
  const Json newPassword2 = text_param(params, "newPassword2");
  if (newPassword != newPassword2) {
    request.errors.emplace_back("New passwords does not match");
    return;
  }
  if (!newPassword.is_string() || !passwordHelper->isValidNewPassword(newPassword.get<std::string>())) {
    request.errors.emplace_back("Password needs at least 1 a-z 1 A-Z 1 digit and 8 characters");
    return;
  }
  attempts_._clear_failed_attempts(ip);
  passwordHelper->savePassword(newPassword.get<std::string>());
  const std::string token = tokens_.replace_all_with_new_token();
  request.add_to_Response(Json{{"token", token}});
  if (!eventManager) return;
  try {
    eventManager->trigger(EventName::NEW_PASSWORD);
  } catch (...) {
    request.errors.emplace_back("Error sending change password callback");
  }
}

}  // namespace quillon
