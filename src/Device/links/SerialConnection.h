#pragma once
// The byte link to an instrument on a serial port: 115200 baud, 8N1, RTS/CTS.
// A reply ends when the bytes received end with ';'. Never raises
// Disconnected: a vanished port is noticed by the serial port monitor.
#include <string>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/TransactionLock.h"

namespace quillon {

class SerialConnection : public ConnectionInterface {
 public:
  // Opens the port; throws std::system_error when it cannot be opened.
  explicit SerialConnection(const std::string& name = "COM3");
  ~SerialConnection() override;

  void begin_transaction() override { usb_mutex.begin(); }
  void end_transaction() override { usb_mutex.end(); }
  void write(std::string_view command, int timeout = 4000, bool add_to_Log = true) override;
  // Waits 30 ms, then returns whatever has arrived (at least one byte), or
  // throws TimeoutError "link timed out after N s".
  std::string read(int timeout = 1000) override;
  std::string read_single(const std::string& command, bool add_to_Log = true, int timeout = 5000) override;
  // Empties the port's input and output buffers; takes no lock.
  void clear_queue() override;
  int get_ep_buffer_size() const { return 1; }

  TransactionLock usb_mutex;

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace quillon
