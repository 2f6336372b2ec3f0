#pragma once
// The endpoint the USB link uses on Windows: both directions go through the
// instrument's library device, whole commands in one piece.
#include <memory>

#include "Device/links/EndPoint.h"
#include "Device/links/WindowsVelmorDevice.h"

namespace quillon {

class WindowsUSBEndpoint : public EndPoint {
 public:
  WindowsUSBEndpoint(std::shared_ptr<WindowsVelmorDevice> device_, bool /*is_out*/, int size = 33554432)
      : device(std::move(device_)), buffer_size(size) {}
  void write(std::string_view data, int timeout = 2000) override { device->write(data, timeout); }
  std::string read(int size = 4096, int timeout = 2000) override { return device->read(size, timeout); }
  std::optional<int> get_buffer_size() const override { return buffer_size; }

  std::shared_ptr<WindowsVelmorDevice> device;
  int buffer_size;
};

}  // namespace quillon
