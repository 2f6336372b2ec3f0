#include "requestActions/getChannelList.h"

#include "requestActions/ChannelList.h"

namespace quillon {

wsChannelList::wsChannelList(Config& cfg) : Action("requestActions.wsChannelList.wsChannelList"), config_(cfg) {
  name = "getChannelList";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  wsOnly(true);
}

void wsChannelList::execute(Request& request, const ActionArgs&) {
  request.add_to_Response(Json{{"Response", channel_list_entries(config_.getWebsocket(), "Channel")}});
}

}  // namespace quillon
