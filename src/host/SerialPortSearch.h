#pragma once
// Finding the serial port of a USB-to-serial adapter by its USB ids.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

struct SerialPortInfo {
  std::string name;          // what the port is opened by (/dev/ttyUSB0, COM3)
  std::optional<int> vid;    // absent for ports that are not on USB
  std::optional<int> pid;
};

// Lists the host's serial ports in the platform's order. Errors of the
// enumeration itself are thrown.
class SerialPortLister {
 public:
  virtual ~SerialPortLister() = default;
  virtual std::vector<SerialPortInfo> list_ports() = 0;
};

// The real lister, on libserialport.
class LibSerialPortLister : public SerialPortLister {
 public:
  std::vector<SerialPortInfo> list_ports() override;
};

// Pause between passes; replaced in tests.
using SearchPause = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kPortSearchPause{500};

// Ids are compared as lower-case hex zero-padded to four digits, so "0403"
// and "0403"/"6001" in either letter case match, "403" or "0x0403" do not.
std::optional<std::string> find_ftdi_port(const std::string& vid = "0403", const std::string& pid = "6001",
                                          int retries = 3);
std::optional<std::string> find_ftdi_port(SerialPortLister& lister, const std::string& vid,
                                          const std::string& pid, int retries, const SearchPause& pause);

}  // namespace quillon
