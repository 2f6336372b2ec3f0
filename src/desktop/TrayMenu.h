#pragma once
// A front-end's menu as data: the platform layer draws it, the portable
// front-end decides its entries, texts, states and actions.
#include <functional>
#include <string>
#include <vector>

namespace quillon {

struct TrayMenuItem {
  std::string text;
  std::function<void()> action;
  bool enabled = true;
  bool separator = false;
};

using TrayMenu = std::vector<TrayMenuItem>;

}  // namespace quillon
