#pragma once
// The byte link to an instrument attached by USB: commands go out through
// the bulk OUT endpoint in pieces of the endpoint's size, replies come in
// pieces of at most 64 bytes from the bulk IN endpoint.
#include <memory>
#include <string>
#include <string_view>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/EndPoint.h"
#include "Device/links/TransactionLock.h"
#include "core/Logger.h"

namespace quillon {

// The USB device as the device manager found it. The link does not use it;
// bus and address tell the manager which device has gone.
struct UsbDevice {
  int bus = 0;
  int address = 0;
  // Keeps the opened device alive while the link exists (opaque here).
  std::shared_ptr<void> handle;
};

class UsbConnection : public ConnectionInterface {
 public:
  // Drains whatever the instrument still holds before the link is handed on.
  UsbConnection(UsbDevice dev, std::shared_ptr<EndPoint> ep, std::shared_ptr<EndPoint> ep_in,
                LoggerClass* log = nullptr);

  // The OUT endpoint's own size where it has one (Windows), else 64.
  int get_ep_buffer_size() const;
  void begin_transaction() override;
  // Pauses 4 ms with the lock held, then releases it.
  void end_transaction() override;
  void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
  std::string read(int timeout = 1000) override;
  // Reads and drops pieces until one is empty or a read fails (that failure is dropped).
  void clear_queue() override;
  double nominal_bytes_per_second() const override { return 256.0 * 1024.0; }

  const UsbDevice dev;
  const std::shared_ptr<EndPoint> ep;
  const std::shared_ptr<EndPoint> ep_in;

 private:
  static int buffer_size_of(const std::shared_ptr<EndPoint>& endpoint);
  void require_transaction(const char* what);

  TransactionLock usb_mutex_;
  LoggerClass* log_;
};

}  // namespace quillon
