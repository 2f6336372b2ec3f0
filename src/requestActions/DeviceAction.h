#pragma once
// Common ground of the device and measurement actions: the part-size
// chooser they mark each instrument's interactive use with, and their
// services.
#include <memory>
#include <string>
#include <string_view>

#include "Device/protocol/PartSizeChooser.h"
#include "UserInterface/Action.h"
#include "requestActions/DeviceActionServices.h"

namespace quillon {

class DeviceAction : public Action {
 public:
  DeviceAction(std::string_view className, std::shared_ptr<PartSizeChooser> dsc, DeviceActionServices services);

  std::shared_ptr<PartSizeChooser> dsc;

 protected:
  // File transfers of this instrument take small parts for a while.
  void mark(const std::string& serial) const {
    if (dsc) dsc->updateReadTime(serial);
  }
  LoggerClass& log() const { return services_.the_log(); }

  DeviceActionServices services_;
};

}  // namespace quillon
