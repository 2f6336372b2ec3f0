/*
 * Reads the channel in two steps, so that a caller can tell an absent channel from one that is not
 * text.
 */
#include "requestActions/WsChannelParam.h"

namespace quillon {

std::optional<Json> ws_channel_param(const Request& request) {
  // A command or "Params" that is not an object counts as an absent channel.
  if (!request.command.is_object()) return std::nullopt;
  auto params = request.command.find("Params");
  if (params == request.command.end() || !params->is_object()) return std::nullopt;
  auto it = params->find("channel");
  if (it == params->end() || !json_truthy(*it)) return std::nullopt;
  return *it;
}

std::optional<std::string> ws_channel_name(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace quillon
