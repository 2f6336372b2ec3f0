#pragma once
// One action's access requirements and the access rule.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "UserInterface/EtokenRequireLevel.h"
#include "host/WhoMayCall.h"

namespace quillon {

// The verdict of one check, with its own refusal text.
struct AccessVerdict {
  bool allowed = false;
  std::string reason;  // empty when allowed
};

// Maps a caller address to "local", "hotspot" or "remote" given the
// external-login switch. The default is the host's classify_client.
using CallerClassifier =
    std::function<std::string(const std::optional<std::string>& ip, bool disabled_external_login)>;
void set_caller_classifier(CallerClassifier classifier);

class FunctionRequirements {
 public:
  explicit FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnly = false);

  // `disabled_external_login` nullopt: read the setting now.
  // On false, lastExecBlockMessage() holds the reason.
  bool canExec(const std::optional<std::string>& ip, bool hastoken, bool isWebsocket = false,
               std::optional<bool> disabled_external_login = std::nullopt);
  // The same rule (it also records a refusal); the reason comes back with
  // the verdict, so callers refused at the same moment each read their own.
  // `site`: a call from another site's page is judged as a remote caller.
  AccessVerdict check(const std::optional<std::string>& ip, bool hastoken, bool isWebsocket = false,
                      std::optional<bool> disabled_external_login = std::nullopt,
                      CallerSite site = CallerSite::noOrigin);

  const EtokenRequireLevel tokenRequireLevel;
  const bool websocketOnly;
  std::string lastExecBlockMessage() const;

 private:
  AccessVerdict decide(const std::optional<std::string>& ip, bool hastoken, bool isWebsocket,
                       std::optional<bool> disabled_external_login, CallerSite site) const;
  mutable std::mutex messageMutex_;
  std::string lastExecBlockMessage_;
};

inline constexpr const char* kWebsocketOnlyMessage = "Request is websocket only";
inline constexpr const char* kInvalidTokenMessage = "Invalid or missing token";

}  // namespace quillon
