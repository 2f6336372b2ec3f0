#include "requestActions/ChannelList.h"

namespace quillon {

Json channel_list_entries(const Json& saved, const char* nameKey) {
  Json list = Json::array();
  for (auto& [name, settings] : saved.items()) {
    Json entry = settings.is_object() ? settings : Json::object();
    entry[nameKey] = name;  // an own key of that name keeps its place
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace quillon
