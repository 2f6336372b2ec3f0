#pragma once
// Adds "login", "logout" and "setNewPassword" to an action table.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/TokenManager.h"
#include "core/EventManager.h"
#include "requestActions/LoginAttempts.h"

namespace quillon {

struct SignInServices {
  std::filesystem::path passwordPath;
  std::optional<std::string> defaultPassword;  // the installation's initial password
  EventManager* events = nullptr;
  TokenManager* tokens = nullptr;      // the process store when null
  LoginAttempts* attempts = nullptr;   // the process table when null
};

void add_sign_in_actions(std::vector<ActionPtr>& table, const SignInServices& services);

}  // namespace quillon
