#pragma once
// The one place a client command is carried out: table lookup, token and
// access check, the action, completion of the reply and its log line.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "UserInterface/ActionArray.h"
#include "UserInterface/Request.h"
#include "UserInterface/TokenManager.h"

namespace quillon {

class InterpretInterface {
 public:
  // Builds the built-in actions, in table order, each time the table is
  // (re)built. The composition root supplies it with the shared services
  // the actions need (event bus, part-size chooser, downloaders).
  using ActionListBuilder = std::function<std::vector<ActionPtr>()>;

  // A reply text form this long or longer is logged by its length and its
  // first kLoggedReplyPrefix characters.
  static constexpr std::size_t kLoggedReplyLimit = 1000;
  static constexpr std::size_t kLoggedReplyPrefix = 200;

  // `tokens` nullptr: the process token store. Builds the table at once;
  // a failing builder throws to the caller.
  explicit InterpretInterface(ActionListBuilder builtInActions = {}, TokenManager* tokens = nullptr);

  // Runs the command and completes its reply; returns `request`.
  Request& interpret_Request(Request& request, const ActionArgs& args = {});

  // Builds a new table (built-ins anew, appended actions kept) and swaps it
  // in whole. On failure the current table stays and the error goes to the
  // caller.
  void initActionArray();

  // The current table; callers keep it only for one lookup or append.
  std::shared_ptr<ActionArray> Actions() const;
  // Appends to the current table so that no rebuild can lose the action.
  void appendAction(ActionPtr action);

 private:
  ActionListBuilder builder_;
  TokenManager* tokens_;
  std::mutex rebuildMutex_;  // rebuilds and appends, one at a time
  mutable std::mutex tableMutex_;
  std::shared_ptr<ActionArray> actions_;
};

}  // namespace quillon
