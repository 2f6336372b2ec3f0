#include "Device/discovery/deviceFactory.h"

#include <mutex>
#include <stdexcept>

#include "Device/Device.h"
#include "core/Logger.h"

namespace quillon {
namespace {

std::mutex& maker_mutex() {
  static std::mutex m;
  return m;
}

deviceFactory::DockMaker& maker_slot() {
  static deviceFactory::DockMaker maker;
  return maker;
}

}  // namespace

void deviceFactory::set_dock_maker(DockMaker maker) {
  std::lock_guard lock(maker_mutex());
  maker_slot() = std::move(maker);
}

deviceFactory::deviceFactory(std::shared_ptr<ConnectionInterface> interface, Sleeper sleep)
    : interface_(std::move(interface)) {
  if (!interface_) throw std::invalid_argument("device factory needs a link");
  type_ = _get_type(*interface_, sleep);
  subtype_ = _get_subtype(*interface_, sleep);
}

bool deviceFactory::isDock() const {
  return type_ == "415" && (subtype_ == "3" || subtype_ == "4" || subtype_ == "10" || subtype_ == "11");
}

std::shared_ptr<disConnectable> deviceFactory::create(DeviceServices services) {
  LoggerClass& log = services.log ? *services.log : logger();
  log.info("general", "Creating device type " + type_ + " subtype " + subtype_);
  if (isDock()) {
    log.info("general", "Dock detected");
    DockMaker maker;
    {
      std::lock_guard lock(maker_mutex());
      maker = maker_slot();
    }
    if (!maker) throw std::runtime_error("docking station found but no docking station support is installed");
    return maker(interface_, 4);
  }
  return std::make_shared<Device>(interface_, type_, subtype_, true, std::move(services));
}

}  // namespace quillon
