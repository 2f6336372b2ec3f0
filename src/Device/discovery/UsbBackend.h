#pragma once
// What USB discovery needs of the USB library and of the hot-plug monitor,
// as small interfaces: libusb and udev in the service, tables in tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/links/EndPoint.h"

namespace quillon {

// The instruments' (and docking stations') USB vendor id.
inline constexpr std::uint16_t kInstrumentUsbVendorId = 0x1fc9;

// One enumerated USB device.
class UsbFoundDevice {
 public:
  virtual ~UsbFoundDevice() = default;
  virtual int bus() const = 0;
  virtual int address() const = 0;
  // Selects the first configuration; throws UsbError.
  virtual void set_configuration() = 0;
  virtual bool kernel_driver_active(int interface) = 0;
  virtual void detach_kernel_driver(int interface) = 0;
  // Reads the active configuration (throws when it cannot) and gives the
  // endpoint addresses of interface 0, alternate setting 0, in descriptor
  // order; none when the configuration has no such interface.
  virtual std::optional<std::vector<std::uint8_t>> interface0_endpoints() = 0;

  struct Opened {
    std::shared_ptr<EndPoint> ep;     // writes to `out`
    std::shared_ptr<EndPoint> ep_in;  // reads from `in`
    std::shared_ptr<void> handle;     // keeps the device open
  };
  // Opens the device, claims interface 0 and builds the endpoint pair.
  virtual Opened open(std::uint8_t out, std::uint8_t in) = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // False when no USB library could be loaded at all.
  virtual bool available() const = 0;
  // Every device with this vendor id, in the library's order. Throws.
  virtual std::vector<std::shared_ptr<UsbFoundDevice>> enumerate(std::uint16_t vendor) = 0;
  // Loads libusb from this file instead of the system's; false when it cannot.
  virtual bool use_library(const std::filesystem::path& file) = 0;
};

// The hot-plug monitor: calls back from its own thread with the device's
// identifier (on Linux its device node) and its properties by udev name.
class UsbHotplugMonitor {
 public:
  using Properties = std::map<std::string, std::string>;
  using Callback = std::function<void(const std::string& device_id, const Properties& device_info)>;
  virtual ~UsbHotplugMonitor() = default;
  virtual void start(Callback on_add, Callback on_remove) = 0;
  virtual void stop() = 0;
};

// The system's libusb (its context is made on first use).
std::shared_ptr<UsbBackend> make_libusb_backend();
// udev "usb_device" events; an arrival is reported once its device node can
// be opened (or after `nodeWait`), so the scan it starts can open the device.
std::shared_ptr<UsbHotplugMonitor> make_udev_monitor(std::chrono::milliseconds nodeWait = std::chrono::milliseconds(3000));
// A monitor that reports nothing (systems without one).
std::shared_ptr<UsbHotplugMonitor> make_quiet_monitor();

}  // namespace quillon
