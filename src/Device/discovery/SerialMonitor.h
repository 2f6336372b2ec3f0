#pragma once
// Watches the host's serial ports and reports arrivals and departures, on a
// thread of its own, one scan per interval. Filters nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillon {

struct SerialPortRecord {
  std::string device;               // e.g. /dev/ttyUSB0; the key of every comparison
  std::string description = "n/a";
  std::optional<int> vid;           // USB ids of the adapter; none off USB
  std::optional<int> pid;
  std::string text() const { return device + " - " + description; }
};

// The ports present now, in list order (Linux: /dev/ttyS*, ttyUSB*,
// ttyXRUSB*, ttyACM*, ttyAMA*, rfcomm*, ttyAP*; no links, no platform ports).
std::vector<SerialPortRecord> list_serial_ports();
// The same, with the device folder and the kernel's tty folder given.
std::vector<SerialPortRecord> list_serial_ports_in(const std::string& devFolder, const std::string& ttyFolder);

class SerialMonitor {
 public:
  using Callback = std::function<void(const SerialPortRecord&)>;
  using Lister = std::function<std::vector<SerialPortRecord>()>;

  SerialMonitor(Callback on_add = nullptr, Callback on_remove = nullptr, double interval = 1.0,
                Lister lister = list_serial_ports);
  ~SerialMonitor();
  SerialMonitor(const SerialMonitor&) = delete;
  SerialMonitor& operator=(const SerialMonitor&) = delete;

  void start();
  // Must not be called from a callback.
  void stop();
  // One scan, as the thread does it (exposed for tests).
  void scan();

 private:
  void run();

  Callback on_add_;
  Callback on_remove_;
  std::chrono::duration<double> interval_;
  Lister lister_;
  std::vector<std::pair<std::string, SerialPortRecord>> known_ports_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quillon
