/*
 * Puts the sign-in actions into a table, all working on the same token store, with the
 * process-wide objects standing in where the services give none.
 */
#include "requestActions/SignInActions.h"

#include "requestActions/login.h"
#include "requestActions/logout.h"
#include "requestActions/setNewPassword.h"

namespace quillon {

void add_sign_in_actions(std::vector<ActionPtr>& table, const SignInServices& services) {
  TokenManager& tokens = services.tokens ? *services.tokens : TokenManager::instance();
  LoginAttempts& attempts = services.attempts ? *services.attempts : LoginAttempts::instance();
  // Each call makes a new PasswordHelper, so "login" and "setNewPassword" share the password path
  // but not the object.
  auto helper = [&] { return std::make_shared<PasswordHelper>(services.passwordPath, services.defaultPassword); };
  table.push_back(std::make_shared<loginAction>(helper(), tokens, attempts));
  table.push_back(std::make_shared<logoutAction>(tokens));
  table.push_back(std::make_shared<setNewPasswordAction>(helper(), services.events, tokens, attempts));
}

}  // namespace quillon
