#pragma once
// "setNewPassword": replaces the user password after the old one is proven
// (under the same failure limit as login), ends every sign-in and hands the
// caller a fresh token; NEW_PASSWORD tells the WebSocket clients.
#include <memory>

#include "UserInterface/Action.h"
#include "UserInterface/TokenManager.h"
#include "core/EventManager.h"
#include "host/PasswordHelper.h"
#include "requestActions/LoginAttempts.h"

namespace quillon {

class setNewPasswordAction : public Action {
 public:
  setNewPasswordAction(std::shared_ptr<PasswordHelper> passwordHelper, EventManager* eventManager,
                       TokenManager& tokens, LoginAttempts& attempts = LoginAttempts::instance());
  void execute(Request& request, const ActionArgs& args) override;

  std::shared_ptr<PasswordHelper> passwordHelper;
  EventManager* eventManager;

 private:
  TokenManager& tokens_;
  LoginAttempts& attempts_;
};

}  // namespace quillon
