#include "requestActions/deleteChannel.h"

#include "requestActions/WsChannelParam.h"

namespace quillon {

deleteWSChannel::deleteWSChannel(TamsaSocket& socket, Config& cfg)
    : Action("requestActions.deleteWSChannel.deleteWSChannel"), tamsaSocket(socket), config_(cfg) {
  name = "deleteChannel";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  wsOnly(true);
}

void deleteWSChannel::execute(Request& request, const ActionArgs&) {
  auto value = ws_channel_param(request);
  if (!value) {
    request.errors.emplace_back(kChannelMissing);
    return;
  }
  auto channel = ws_channel_name(*value);
  // The saved map with its "version" marker: that entry counts as saved, and
  // its missing subscriber set makes the deletion fail loudly.
  if (channel && config_.websocket().contains(*channel)) {
    tamsaSocket.deleteChannel(*channel);
    request.add_to_Response(Json{{"Response", Json{{"message", "The channel has been deleted successfully"}}}});
  } else {
    request.errors.emplace_back("Error delete channel");
  }
}

}  // namespace quillon
