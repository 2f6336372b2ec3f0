#pragma once
// The base of every request action: its command name and old names, its
// token level and websocket-only flag, and its access rule.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "UserInterface/EtokenRequireLevel.h"
#include "UserInterface/FunctionRequirements.h"

namespace quillon {

class Request;

// What a transport hands through the dispatcher to the action beside the
// request. Only WebSocket-only actions look at it.
struct ActionArgs {
  // The WebSocket connection the command came over (the transport's own
  // type), or empty.
  std::shared_ptr<void> websocket;
};

class Action {
 public:
  // `className` is the full class name shown in the creation log line,
  // "requestActions.<module>.<class>" (e.g. "requestActions.getStatus.getStatusAction").
  explicit Action(std::string_view className = "requestActions.Action.Action");
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Runs the command; results, errors and warnings go into `request`.
  // The base does nothing.
  virtual void execute(Request& request, const ActionArgs& args);

  bool canExecute(const std::optional<std::string>& clientIp, bool hasValidToken, bool isWebsocetPeriodic,
                  std::optional<bool> disabled_external_login = std::nullopt);
  // The same check with this caller's own refusal text.
  AccessVerdict checkAccess(const std::optional<std::string>& clientIp, bool hasValidToken,
                            bool isWebsocetPeriodic,
                            std::optional<bool> disabled_external_login = std::nullopt,
                            CallerSite site = CallerSite::noOrigin);

  // Each write rebuilds the access rule (its refusal text starts empty).
  bool wsOnly() const;
  void wsOnly(bool value);
  EtokenRequireLevel tokenRequire() const;
  void tokenRequire(EtokenRequireLevel value);
  std::shared_ptr<FunctionRequirements> requirements() const;

  // `item` is the name or one of the old names (exact, letter case included).
  bool matches(std::string_view item) const;
  bool isDeprecatedName(std::string_view item) const;

  // Set by the derived constructor, fixed once the action is in a table.
  std::string name;
  std::vector<std::string> deprecatedNames;

 private:
  mutable std::mutex ruleMutex_;
  EtokenRequireLevel tokenRequire_ = EtokenRequireLevel::requireOnWifi;
  bool wsOnly_ = false;
  std::shared_ptr<FunctionRequirements> requirements_;
};

using ActionPtr = std::shared_ptr<Action>;

}  // namespace quillon
