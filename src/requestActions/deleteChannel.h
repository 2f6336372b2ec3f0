#pragma once
// "deleteChannel": removes a saved WebSocket channel, its subscribers'
// membership and its periodic requests.
#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "UserInterface/TamsaSocket.h"
#include "core/Config.h"

namespace quillon {

class deleteWSChannel : public Action {
 public:
  explicit deleteWSChannel(TamsaSocket& tamsaSocket, Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

  TamsaSocket& tamsaSocket;

 private:
  Config& config_;
};

}  // namespace quillon
