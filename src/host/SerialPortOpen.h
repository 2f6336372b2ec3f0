#pragma once
// Opening a serial port the way every link here uses it: raw 8N1 bytes,
// non-blocking reads that return at once, no software flow control.
#include <termios.h>

#include <string>

namespace quillon {

struct SerialPortSettings {
  speed_t speed = B115200;
  bool hardware_flow = false;  // RTS/CTS
};

// The open descriptor (close-on-exec, not the controlling terminal). Throws
// std::system_error "could not open port <device>" or "could not configure
// port <device>"; nothing stays open then.
int open_serial_port(const std::string& device, const SerialPortSettings& settings);

}  // namespace quillon
