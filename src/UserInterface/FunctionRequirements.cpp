#include "UserInterface/FunctionRequirements.h"

#include <memory>

#include "UserInterface/RequestSettings.h"
#include "host/ClientClassifier.h"

namespace quillon {
namespace {

std::mutex classifier_mutex;
std::shared_ptr<const CallerClassifier> classifier_slot;

std::string classify(const std::optional<std::string>& ip, bool disabled) {
  std::shared_ptr<const CallerClassifier> classifier;
  {
    std::lock_guard lock(classifier_mutex);
    classifier = classifier_slot;
  }
  if (classifier) return (*classifier)(ip, disabled);
  return classify_client(ip, false, disabled);
}

}  // namespace

const char* to_text(EtokenRequireLevel level) {
  switch (level) {
    case EtokenRequireLevel::requireOnWifi: return "requireOnWifi";
    case EtokenRequireLevel::requireOnAccessPoint: return "requireOnAccessPoint";
    case EtokenRequireLevel::NeverRequire: return "NeverRequire";
  }
  return "unknown";
}

void set_caller_classifier(CallerClassifier classifier) {
  auto next = classifier ? std::make_shared<const CallerClassifier>(std::move(classifier)) : nullptr;
  std::lock_guard lock(classifier_mutex);
  classifier_slot = std::move(next);
}

FunctionRequirements::FunctionRequirements(EtokenRequireLevel tokenRequire, bool websocketOnlyIn)
    : tokenRequireLevel(tokenRequire), websocketOnly(websocketOnlyIn) {}

std::string FunctionRequirements::lastExecBlockMessage() const {
  std::lock_guard lock(messageMutex_);
  return lastExecBlockMessage_;
}

AccessVerdict FunctionRequirements::check(const std::optional<std::string>& ip, bool hastoken,
                                          bool isWebsocket,
                                          std::optional<bool> disabled_external_login, CallerSite site) {
  AccessVerdict verdict = decide(ip, hastoken, isWebsocket, disabled_external_login, site);
  if (!verdict.allowed) {
    std::lock_guard lock(messageMutex_);
    lastExecBlockMessage_ = verdict.reason;
  }
  return verdict;
}

AccessVerdict FunctionRequirements::decide(const std::optional<std::string>& ip, bool hastoken,
                                           bool isWebsocket,
                                           std::optional<bool> disabled_external_login, CallerSite site) const {
  if (websocketOnly && !isWebsocket) return {false, kWebsocketOnlyMessage};
  if (hastoken || isWebsocket) return {true, {}};
  bool disabled = false;
  if (disabled_external_login) {
    disabled = *disabled_external_login;
  } else {
    try {
      Json value = request_setting("disabledExternalLogin", false);
      disabled = value.is_boolean() ? value.get<bool>() : (value.is_number() && value.get<double>() != 0.0);
    } catch (const std::exception&) {
      disabled = false;
    }
  }
  const std::string caller =
      site == CallerSite::otherSite ? who_may_call(ip, false, disabled, site) : classify(ip, disabled);
  if (caller == "local") return {true, {}};
  if (caller == "hotspot") {
    if (tokenRequireLevel == EtokenRequireLevel::requireOnAccessPoint) return {false, kInvalidTokenMessage};
    return {true, {}};
  }
  if (tokenRequireLevel == EtokenRequireLevel::NeverRequire) return {true, {}};
  return {false, kInvalidTokenMessage};
}

bool FunctionRequirements::canExec(const std::optional<std::string>& ip, bool hastoken, bool isWebsocket,
                                   std::optional<bool> disabled_external_login) {
  return check(ip, hastoken, isWebsocket, disabled_external_login, CallerSite::noOrigin).allowed;
}

}  // namespace quillon
