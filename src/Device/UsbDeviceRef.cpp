/*
 * Finds the USB device behind a link by peeling off LoggingConnection wrappers until something
 * carries a device; any other link, or sixteen layers without one, gives none.
 */
#include "UsbDeviceRef.h"

#include "LoggingConnection.h"

namespace quillon {

std::optional<UsbDeviceRef> usb_device_of(const ConnectionInterface& link) {
  const ConnectionInterface* current = &link;
  for (int depth = 0; current && depth < 16; ++depth) {
    if (const auto* carrier = dynamic_cast<const UsbDeviceCarrier*>(current)) return carrier->usb_device();
    const auto* wrapper = dynamic_cast<const LoggingConnection*>(current);
    if (!wrapper) return std::nullopt;
    current = wrapper->wrapped().get();
  }
  return std::nullopt;
}

}  // namespace quillon
