/*
 * Keeps an action's access settings together with the rule object built from them, and passes
 * access questions to that rule. Setters replace the rule under ruleMutex_; checks take a shared
 * pointer to it under the same lock and then run without holding it.
 */
#include "UserInterface/Action.h"

#include <algorithm>

#include "UserInterface/RequestSettings.h"

namespace quillon {

// The rule is built from the members' default settings, which are ready by then because they are
// declared before requirements_.
Action::Action(std::string_view className)
    : requirements_(std::make_shared<FunctionRequirements>(tokenRequire_, wsOnly_)) {
  request_logger().info("general", "Action <class '" + std::string(className) + "'> created");
}

void Action::execute(Request&, const ActionArgs&) {}

bool Action::canExecute(const std::optional<std::string>& clientIp, bool hasValidToken,
                        bool isWebsocetPeriodic, std::optional<bool> disabled_external_login) {
  return requirements()->canExec(clientIp, hasValidToken, isWebsocetPeriodic, disabled_external_login);
}

AccessVerdict Action::checkAccess(const std::optional<std::string>& clientIp, bool hasValidToken,
                                  bool isWebsocetPeriodic, std::optional<bool> disabled_external_login,
                                  CallerSite site) {
  return requirements()->check(clientIp, hasValidToken, isWebsocetPeriodic, disabled_external_login, site);
}

bool Action::wsOnly() const {
  std::lock_guard lock(ruleMutex_);
  return wsOnly_;
}

void Action::wsOnly(bool value) {
  std::lock_guard lock(ruleMutex_);
  wsOnly_ = value;
  // A new rule is made instead of changing the old one, so a check already running finishes on the
  // rule it started with.
  requirements_ = std::make_shared<FunctionRequirements>(tokenRequire_, wsOnly_);
}

EtokenRequireLevel Action::tokenRequire() const {
  std::lock_guard lock(ruleMutex_);
  return tokenRequire_;
}

// Changing both settings takes two calls, and a check that falls between them sees one new and one
// old setting.
void Action::tokenRequire(EtokenRequireLevel value) {
  std::lock_guard lock(ruleMutex_);
  tokenRequire_ = value;
  requirements_ = std::make_shared<FunctionRequirements>(tokenRequire_, wsOnly_);
}

std::shared_ptr<FunctionRequirements> Action::requirements() const {
  std::lock_guard lock(ruleMutex_);
  return requirements_;
}

bool Action::matches(std::string_view item) const { return name == item || isDeprecatedName(item); }

bool Action::isDeprecatedName(std::string_view item) const {
  return std::find(deprecatedNames.begin(), deprecatedNames.end(), item) != deprecatedNames.end();
}

}  // namespace quillon
