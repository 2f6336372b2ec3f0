#pragma once
// The link to one instrument in a docking station: every write becomes a
// room request, a data announcement and the data; every read a series of
// relay reads, all over the station's one link. Lock order: the station
// link's transaction first, then this link's own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"
#include "Device/links/UsbDeviceRef.h"
#include "core/Logger.h"

namespace quillon {

struct DockedLinkSettings {
  // Pauses between empty relay reads (0.5 s) and of a drain (2 s).
  std::function<void(std::chrono::milliseconds)> pause;
  // Resets a USB device by its library number; null: through the USB library.
  std::function<void(std::uint32_t)> reset;
  LoggerClass* log = nullptr;
  std::chrono::milliseconds zeroPause{500};
  std::chrono::milliseconds drainHold{2000};
};

class dockedConnection : public ConnectionInterface, public UsbDeviceCarrier {
 public:
  static constexpr int kBufferSize = 2048;

  // Throws when the station link runs over no USB device, and whatever the
  // flushing relay read throws.
  dockedConnection(std::shared_ptr<ConnectionInterface> interface, std::string serial, DockedLinkSettings settings = {});

  void write(std::string_view command, int timeout, bool add_to_Log = true) override;
  std::string read(int timeout) override;
  void begin_transaction() override;
  void end_transaction() override;
  void clear_queue() override;
  // Resets the USB device with this library number.
  void rst(std::uint32_t id);

  std::optional<UsbDeviceRef> usb_device() const override { return dev; }

  const std::shared_ptr<ConnectionInterface> connectionInterface;
  const std::string serial;
  const UsbDeviceRef dev;
  TransactionLock dock_mutex{std::chrono::microseconds(0)};

 private:
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }
  void pause(std::chrono::milliseconds d) const;
  DockedLinkSettings settings_;
};

}  // namespace quillon
