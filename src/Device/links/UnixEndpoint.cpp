/*
 * Moves bytes over one USB endpoint pair and turns libusb codes into exceptions. write() and
 * read() go through transfer_, which is either a real bulk transfer on a claimed handle or a
 * function passed in, so both run the same logic. When the first transfer finds no device, the
 * caller gets Disconnected.
 */
#include "Device/links/UnixEndpoint.h"

#include <libusb.h>

#include "Device/exceptions.h"

namespace quillon {

namespace {
UsbError usb_error(int code) { return UsbError(code, libusb_strerror(static_cast<libusb_error>(code))); }
}  // namespace

std::shared_ptr<UsbDeviceHandle> UsbDeviceHandle::open(libusb_device* device, int interface) {
  libusb_device_handle* h = nullptr;
  int r = libusb_open(device, &h);
  if (r != 0) throw usb_error(r);
  r = libusb_claim_interface(h, interface);
  if (r != 0) {
    // No UsbDeviceHandle owns h yet, so no destructor would close it.
    libusb_close(h);
    throw usb_error(r);
  }
  return std::shared_ptr<UsbDeviceHandle>(new UsbDeviceHandle(h, interface));
}

UsbDeviceHandle::~UsbDeviceHandle() {
  libusb_release_interface(handle_, interface_);
  libusb_close(handle_);
}

UnixEndpoint::UnixEndpoint(std::shared_ptr<UsbDeviceHandle> device, unsigned char ep_, unsigned char ep_in_, int address_)
    : ep(ep_), ep_in(ep_in_), address(address_), device_(std::move(device)) {
  auto* handle = device_->get();
  // The raw handle captured here stays open because device_ shares its ownership while the
  // endpoint lives.
  transfer_ = [handle](unsigned char e, unsigned char* data, int len, int* done, unsigned int timeout) {
    return libusb_bulk_transfer(handle, e, data, len, done, timeout);
  };
}

UnixEndpoint::UnixEndpoint(BulkTransfer transfer, unsigned char ep_, unsigned char ep_in_, int address_)
    : ep(ep_), ep_in(ep_in_), address(address_), transfer_(std::move(transfer)) {}

void UnixEndpoint::write(std::string_view data, int) {
  // libusb takes a non-const buffer for both directions, hence the copy.
  std::string copy(data);
  int done = 0;
  int r = transfer_(ep, reinterpret_cast<unsigned char*>(copy.data()), static_cast<int>(copy.size()), &done, 1000);
  if (r == LIBUSB_ERROR_NO_DEVICE) throw Disconnected();
  if (r != 0) throw usb_error(r);
}

std::string UnixEndpoint::read(int, int timeout) {
  unsigned char buf[64];
  int done = 0;
  // libusb takes 0 as no time limit, so a negative time-out waits until data or an error comes.
  int r = transfer_(ep_in, buf, 64, &done, static_cast<unsigned int>(timeout < 0 ? 0 : timeout));
  if (r == LIBUSB_ERROR_NO_DEVICE) throw Disconnected();
  if (r == LIBUSB_ERROR_TIMEOUT) {
    done = 0;
    r = transfer_(ep_in, buf, 64, &done, 3000);
  }
  if (r != 0) throw usb_error(r);
  return std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(done));
}

}  // namespace quillon
