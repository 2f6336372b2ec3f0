#pragma once
// The one service owner: builds, wires and starts every service.
namespace quillon {

class Manager {
 public:
  Manager();
};

}  // namespace quillon
