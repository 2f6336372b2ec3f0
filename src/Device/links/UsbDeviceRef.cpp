/*
 * Finds the USB device beneath a link by peeling off logging wrappers until a link that knows its
 * device turns up.
 */
#include "Device/links/UsbDeviceRef.h"

#include "Device/links/LoggingConnection.h"
#include "Device/links/UsbConnection.h"

namespace quillon {

UsbDeviceRef usb_device_ref(const UsbDevice& dev) {
  if (dev.bus == kWindowsUsbBus) return UsbDeviceRef{dev.bus, dev.address, static_cast<std::uint32_t>(dev.address)};
  return UsbDeviceRef{dev.bus, dev.address, std::nullopt};
}

std::optional<UsbDeviceRef> usb_device_of(const ConnectionInterface& link) {
  const ConnectionInterface* current = &link;
  // The bound ends the walk even if wrappers formed a loop; a wrapper around nothing ends it too,
  // and both give none.
  for (int depth = 0; current && depth < 16; ++depth) {
    if (const auto* carrier = dynamic_cast<const UsbDeviceCarrier*>(current)) return carrier->usb_device();
    if (const auto* usb = dynamic_cast<const UsbConnection*>(current)) return usb_device_ref(usb->dev);
    const auto* wrapper = dynamic_cast<const LoggingConnection*>(current);
    if (!wrapper) return std::nullopt;
    current = wrapper->wrapped().get();
  }
  return std::nullopt;
}

}  // namespace quillon
