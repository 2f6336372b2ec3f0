#include "wsChannelList.h"

namespace quillon {

wsChannelList::wsChannelList(Config& cfg) : Action("requestActions.wsChannelList.wsChannelList"), config_(cfg) {
  name = "getChannelList";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  wsOnly(true);
}

void wsChannelList::execute(Request& request, const ActionArgs&) {
  const Json saved = config_.getWebsocket();  // items() keeps no temporary alive
  Json list = Json::array();
  for (auto& [channel, settings] : saved.items()) {
    Json entry = settings.is_object() ? settings : Json::object();
    entry["Channel"] = channel;  // an own "Channel" key keeps its place
    list.push_back(std::move(entry));
  }
  request.add_to_Response(Json{{"Response", std::move(list)}});
}

}  // namespace quillon
