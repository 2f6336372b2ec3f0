#pragma once
// "getChannelList": the saved WebSocket channels with their settings.
#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "core/Config.h"

namespace quillon {

class wsChannelList : public Action {
 public:
  explicit wsChannelList(Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

 private:
  Config& config_;
};

}  // namespace quillon
