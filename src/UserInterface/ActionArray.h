#pragma once
// The ordered action table: a command finds the first action whose name,
// or one of whose old names, equals it. Safe to look up while another
// thread appends.
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "UserInterface/Action.h"

namespace quillon {

// The lookup found nothing: "Action <name> not found".
class ActionNotFound : public std::out_of_range {
 public:
  explicit ActionNotFound(const std::string& item) : std::out_of_range("Action " + item + " not found") {}
};

class ActionArray {
 public:
  explicit ActionArray(std::vector<ActionPtr> actionArray = {});

  bool contains(std::string_view item) const;
  // The first matching action; throws ActionNotFound.
  ActionPtr at(std::string_view item) const;
  ActionPtr operator[](std::string_view item) const { return at(item); }
  // The first matching action, or nullptr.
  ActionPtr find(std::string_view item) const;
  void append(ActionPtr action);

  std::vector<ActionPtr> actions() const;
  std::size_t size() const;
  // Actions appended after construction, in their order.
  std::vector<ActionPtr> appended() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<ActionPtr> actions_;
  std::size_t builtIn_;
};

}  // namespace quillon
