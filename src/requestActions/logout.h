#pragma once
// "logout": revokes the token the request presents at its top level.
#include "UserInterface/Action.h"
#include "UserInterface/TokenManager.h"

namespace quillon {

class logoutAction : public Action {
 public:
  explicit logoutAction(TokenManager& tokens);
  void execute(Request& request, const ActionArgs& args) override;

 private:
  TokenManager& tokens_;
};

}  // namespace quillon
