#include "UserInterface/ChannelAccess.h"

namespace quillon {

AccessVerdict judge_channel_request(InterpretInterface& manager, TokenManager& tokens, const Json& command,
                                    const std::optional<std::string>& clientIp, bool hasValidToken,
                                    CallerSite site) {
  if (!command.is_object()) return {false, "A request must be a JSON object"};
  auto name = command.find("Request");
  if (name == command.end() || !name->is_string()) return {true, {}};
  auto action = manager.Actions()->find(name->get<std::string>());
  if (!action) return {true, {}};
  bool token = hasValidToken;
  if (!token) {
    auto field = command.find("token");
    if (field != command.end() && field->is_string()) token = tokens.validate_token(field->get<std::string>());
  }
  // The rule of every other transport: caller class and sign-in. Coming
  // over a WebSocket only satisfies the websocket-only mark.
  FunctionRequirements rule(action->tokenRequire(), false);
  return rule.check(clientIp && !clientIp->empty() ? clientIp : std::optional<std::string>(""), token, false, std::nullopt,
                    site);
}

std::optional<std::string> judge_channel_requests(InterpretInterface& manager, TokenManager& tokens, const Json& cfg,
                                                  const std::optional<std::string>& clientIp, bool hasValidToken,
                                                  CallerSite site) {
  if (!cfg.is_object()) return std::string("The channel configuration must be an object");
  auto requests = cfg.find("Requests");
  if (requests == cfg.end() || !requests->is_array()) return std::nullopt;
  for (const auto& request : *requests) {
    if (!request.is_object()) continue;
    AccessVerdict verdict = judge_channel_request(manager, tokens, request, clientIp, hasValidToken, site);
    if (!verdict.allowed) return verdict.reason;
  }
  return std::nullopt;
}

}  // namespace quillon
