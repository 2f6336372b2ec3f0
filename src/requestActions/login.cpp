#include "requestActions/login.h"

#include <filesystem>
#include <stdexcept>

#include "UserInterface/Request.h"
#include "core/Logger.h"
#include "requestActions/BadParameter.h"

namespace quillon {

bool password_matches(const PasswordHelper& helper, const Json& value, const char* key) {
  if (value.is_string()) return helper.isPasswordValid(value.get<std::string>());
  std::error_code ec;
  if (!helper.passwordPath().empty() && std::filesystem::exists(helper.passwordPath(), ec)) {
    throw BadParameter(key, "a text");
  }
  return false;
}

loginAction::loginAction(std::shared_ptr<PasswordHelper> helper, TokenManager& tokens, LoginAttempts& attempts)
    : Action("requestActions.login.loginAction"),
      passwordHelper(std::move(helper)),
      tokens_(tokens),
      attempts_(attempts) {
  name = "login";
  tokenRequire(EtokenRequireLevel::NeverRequire);
}

void loginAction::execute(Request& request, const ActionArgs&) {
  logger().info("general", "loginAction execute");
  const std::string ip = request.clientIp.value_or("");
  if (attempts_._is_rate_limited(ip)) {
    logger().repeatable_warning("client " + ip, "Login rate limited", "loginAction: rate limited IP " + ip);
    request.errors.emplace_back(kTooManyLoginAttempts);
    return;
  }
  Json password = nullptr;
  if (auto params = request.command.find("Params"); params != request.command.end() && params->is_object()) {
    if (auto p = params->find("password"); p != params->end()) password = *p;
  }
  const bool bValidPassword = password_matches(*passwordHelper, password);
  logger().info("general", "loginAction execute bValidPassword:", bValidPassword);
  if (!bValidPassword) {
    attempts_._record_failed_attempt(ip);
    request.errors.emplace_back(kWrongPassword);
    return;
  }
  attempts_._clear_failed_attempts(ip);
  const std::string token = tokens_.generate_token();
  Json response = Json::object();
  response["token"] = token;
  response["message"] = "Login successful";
  request.add_to_Response(Json{{"Response", response}});
}

}  // namespace quillon
