#pragma once
// Turns a new USB or TCP link into the object that serves it: a Device for
// an instrument, a docking station for the carrier of several instruments.
#include <functional>
#include <memory>
#include <string>

#include "Device/DeviceServices.h"
#include "Device/disConnectable.h"
#include "Device/discovery/typeGetter.h"
#include "Device/links/ConnectionInterface.h"

namespace quillon {

class deviceFactory {
 public:
  // Builds the docking station over the link as received, with its check period in seconds.
  using DockMaker = std::function<std::shared_ptr<disConnectable>(std::shared_ptr<ConnectionInterface> inter, int period)>;

  // Identifies the link: type code first, then subtype. Throws what the
  // failed query throws; no object results then.
  explicit deviceFactory(std::shared_ptr<ConnectionInterface> interface, Sleeper sleep = nullptr);

  // Type "415" with subtype "3", "4", "10" or "11", compared as exact text.
  bool isDock() const;
  // A new docking station or a new Device (with the link unwrapped and the
  // cloud relay wanted) on every call.
  std::shared_ptr<disConnectable> create(DeviceServices services = DeviceServices::process());

  const std::shared_ptr<ConnectionInterface>& interface() const { return interface_; }
  const std::string& type() const { return type_; }
  const std::string& subtype() const { return subtype_; }

  // The docking station is built by the device manager's layer, which
  // installs its maker at start.
  static void set_dock_maker(DockMaker maker);

 private:
  std::shared_ptr<ConnectionInterface> interface_;
  std::string type_;
  std::string subtype_;
};

}  // namespace quillon
