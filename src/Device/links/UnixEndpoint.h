#pragma once
// A USB endpoint pair over libusb bulk transfers (every system but Windows).
// The transfer function is injectable so the endpoint logic is tested
// without hardware.
#include <functional>
#include <memory>

#include "Device/links/EndPoint.h"

struct libusb_device_handle;
struct libusb_device;

namespace quillon {

// An open instrument with its interface claimed; released with the last owner.
class UsbDeviceHandle {
 public:
  // Opens the device and claims `interface`; throws UsbError.
  static std::shared_ptr<UsbDeviceHandle> open(libusb_device* device, int interface = 0);
  ~UsbDeviceHandle();
  UsbDeviceHandle(const UsbDeviceHandle&) = delete;
  UsbDeviceHandle& operator=(const UsbDeviceHandle&) = delete;
  libusb_device_handle* get() const { return handle_; }

 private:
  UsbDeviceHandle(libusb_device_handle* handle, int interface) : handle_(handle), interface_(interface) {}
  libusb_device_handle* handle_;
  int interface_;
};

// (endpoint address, buffer, length, transferred out, time-out ms) -> libusb code.
using BulkTransfer = std::function<int(unsigned char, unsigned char*, int, int*, unsigned int)>;

class UnixEndpoint : public EndPoint {
 public:
  UnixEndpoint(std::shared_ptr<UsbDeviceHandle> device, unsigned char ep, unsigned char ep_in, int address = 0);
  UnixEndpoint(BulkTransfer transfer, unsigned char ep, unsigned char ep_in, int address = 0);

  // One bulk OUT transfer of all of `data` with 1000 ms; no retry.
  void write(std::string_view data, int timeout = 1000) override;
  // One IN transfer of up to 64 bytes; after a time-out one more with 3000 ms.
  std::string read(int size, int timeout = 1000) override;

  unsigned char ep;
  unsigned char ep_in;
  int address;

 private:
  std::shared_ptr<UsbDeviceHandle> device_;
  BulkTransfer transfer_;
};

}  // namespace quillon
