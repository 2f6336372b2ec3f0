#pragma once
// "subscribeChannel": moves the calling WebSocket connection to one
// existing channel (or to "main" when there is no such channel).
#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "UserInterface/TamsaSocket.h"

namespace quillon {

class subscribeWS : public Action {
 public:
  explicit subscribeWS(TamsaSocket& tamsaSocket);
  void execute(Request& request, const ActionArgs& args) override;

  TamsaSocket& tamsaSocket;
};

}  // namespace quillon
