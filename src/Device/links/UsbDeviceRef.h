#pragma once
// Which USB device a link runs over. A device is known by its bus and its
// address together; on Windows by the USB library's device number.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Device/links/ConnectionInterface.h"

namespace quillon {

struct UsbDeviceRef {
  int bus = 0;
  int address = 0;
  // The Windows USB library's number of the device; none over libusb.
  std::optional<std::uint32_t> device_number;

  bool same_device(const UsbDeviceRef& other) const {
    if (device_number || other.device_number) return device_number == other.device_number;
    return bus == other.bus && address == other.address;
  }
  std::string text() const {
    if (device_number) return "device number " + std::to_string(*device_number);
    return "bus " + std::to_string(bus) + " address " + std::to_string(address);
  }
};

// Implemented by links that run over a USB device.
class UsbDeviceCarrier {
 public:
  virtual ~UsbDeviceCarrier() = default;
  virtual std::optional<UsbDeviceRef> usb_device() const = 0;
};

struct UsbDevice;

// The bus of devices reached through the Windows USB library; their address
// is the library's device number.
inline constexpr int kWindowsUsbBus = -1;
UsbDeviceRef usb_device_ref(const UsbDevice& dev);

// The USB device under a link, through any number of logging wrappers; none
// for serial and TCP links.
std::optional<UsbDeviceRef> usb_device_of(const ConnectionInterface& link);

}  // namespace quillon
