/*
 * Decides whether a client may set up a channel's requests, by holding each one against the
 * requirements of the action it names. A list is judged entry by entry up to the first refusal,
 * and only a list that passes is then tested for holding at least one known name. For lists, an
 * empty optional means accepted and a string is the refusal text.
 */
#include "UserInterface/ChannelAccess.h"

#include "core/Logger.h"

namespace quillon {

AccessVerdict judge_channel_request(InterpretInterface& manager, TokenManager& tokens, const Json& command,
                                    const std::optional<std::string>& clientIp, bool hasValidToken,
                                    CallerSite site) {
  if (!command.is_object()) return {false, "A request must be a JSON object"};
  auto name = command.find("Request");
  if (name == command.end() || !name->is_string()) return {true, {}};
  auto action = manager.Actions()->find(name->get<std::string>());
  if (!action) return {true, {}};
  // A token inside the request is validated only when the caller is not signed in already, and it
  // counts for this request alone.
  bool token = hasValidToken;
  if (!token) {
    auto field = command.find("token");
    if (field != command.end() && field->is_string()) token = tokens.validate_token(field->get<std::string>());
  }
  // The rule of every other transport: caller class and sign-in. Coming
  // over a WebSocket only satisfies the websocket-only mark.
  FunctionRequirements rule(action->tokenRequire(), false);
  // A missing address and an empty one reach the check alike, as an empty string.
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
    // Skipped here because judge_channel_request would refuse a non-object and with it the whole
    // list.
    if (!request.is_object()) continue;
    AccessVerdict verdict = judge_channel_request(manager, tokens, request, clientIp, hasValidToken, site);
    if (!verdict.allowed) return verdict.reason;
  }
  return unknown_channel_requests(manager, *requests);
}

std::optional<std::string> unknown_channel_requests(InterpretInterface& manager, const Json& requests) {
  if (!requests.is_array() || requests.empty()) return std::nullopt;
  constexpr std::size_t kNamesShown = 8;
  constexpr std::size_t kNameBytes = 64;
  auto table = manager.Actions();
  std::string names;
  std::size_t unknown = 0;
  for (const Json& request : requests) {
    // Entries without a name are the transport's to refuse or skip.
    if (!request.is_object()) continue;
    auto name = request.find("Request");
    if (name == request.end() || !name->is_string()) continue;
    // One known name settles it, whatever was collected so far.
    if (table->find(name->get<std::string>())) return std::nullopt;
    // Counts each unknown entry, repeated names too, but quotes only the first eight: ten unknown
    // give eight names " and 2 more".
    if (unknown++ < kNamesShown) {
      if (!names.empty()) names += ", ";
      names += "\"" + escaped_text(name->get<std::string>().substr(0, kNameBytes)) + "\"";
    }
  }
  if (unknown == 0) return std::nullopt;
  if (unknown > kNamesShown) names += " and " + std::to_string(unknown - kNamesShown) + " more";
  return "None of the channel's requests is known: " + names;
}

}  // namespace quillon
