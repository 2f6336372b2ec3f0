#pragma once
// "login": checks the user password and issues a login token; an address
// with too many recent failures is refused without a password test.
#include <memory>

#include "UserInterface/Action.h"
#include "UserInterface/TokenManager.h"
#include "core/JsonText.h"
#include "host/PasswordHelper.h"
#include "requestActions/LoginAttempts.h"

namespace quillon {

inline constexpr const char* kTooManyLoginAttempts = "Too many login attempts. Please try again later.";
inline constexpr const char* kWrongPassword = "Wrong password";

class loginAction : public Action {
 public:
  loginAction(std::shared_ptr<PasswordHelper> passwordHelper, TokenManager& tokens,
              LoginAttempts& attempts = LoginAttempts::instance());
  void execute(Request& request, const ActionArgs& args) override;

  std::shared_ptr<PasswordHelper> passwordHelper;

 private:
  TokenManager& tokens_;
  LoginAttempts& attempts_;
};

// The password test of a sign-in: a value that is not text is wrong while
// no password is stored, and BadParameter naming `key` once one is.
bool password_matches(const PasswordHelper& helper, const Json& value, const char* key = "password");

}  // namespace quillon
