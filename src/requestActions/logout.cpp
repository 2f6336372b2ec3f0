#include "requestActions/logout.h"

#include "UserInterface/Request.h"

namespace quillon {

logoutAction::logoutAction(TokenManager& tokens) : Action("requestActions.logout.logoutAction"), tokens_(tokens) {
  name = "logout";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void logoutAction::execute(Request& request, const ActionArgs&) {
  std::string token;
  if (auto it = request.command.find("token"); it != request.command.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  if (!tokens_.remove_token(token)) request.errors.emplace_back("Token not active");
}

}  // namespace quillon
