/*
 * Searches the actions linearly in the order they were given, so the first match wins; lookups
 * share the lock and append takes it alone.
 */
#include "UserInterface/ActionArray.h"

namespace quillon {

ActionArray::ActionArray(std::vector<ActionPtr> actionArray)
    : actions_(std::move(actionArray)), builtIn_(actions_.size()) {}

ActionPtr ActionArray::find(std::string_view item) const {
  std::shared_lock lock(mutex_);
  for (const auto& action : actions_) {
    if (action && action->matches(item)) return action;
  }
  return nullptr;
}

bool ActionArray::contains(std::string_view item) const { return find(item) != nullptr; }

ActionPtr ActionArray::at(std::string_view item) const {
  ActionPtr action = find(item);
  if (!action) throw ActionNotFound(std::string(item));
  return action;
}

void ActionArray::append(ActionPtr action) {
  std::unique_lock lock(mutex_);
  actions_.push_back(std::move(action));
}

std::vector<ActionPtr> ActionArray::actions() const {
  std::shared_lock lock(mutex_);
  return actions_;
}

std::size_t ActionArray::size() const {
  std::shared_lock lock(mutex_);
  return actions_.size();
}

std::vector<ActionPtr> ActionArray::appended() const {
  std::shared_lock lock(mutex_);
  // builtIn_ stays fixed while actions_ only grows, so the offset is in range: built with 3
  // actions and given 2 more, this copies indices 3 and 4.
  return {actions_.begin() + static_cast<std::ptrdiff_t>(builtIn_), actions_.end()};
}

}  // namespace quillon
