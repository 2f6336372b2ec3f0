#pragma once
// Watches the host's serial ports and reports arrivals and departures, on a
// thread of its own, one scan per interval. Filters nothing.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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

class Clock;

// The ports of list_serial_ports_in, listed again only when the device folder
// has changed since the last listing (a port comes and goes with its node
// there, and a listing reads dozens of sysfs entries), and at least once a
// minute for what changes in sysfs alone. A change stamped so recently that a
// second one could carry the same time stamp is listed again next time.
class ChangedPortsLister {
 public:
  static constexpr double kRelistEvery = 60.0;   // seconds
  static constexpr double kStampSettled = 3.0;   // seconds: coarser than any folder's time stamps

  ChangedPortsLister(std::string devFolder = "/dev", std::string ttyFolder = "/sys/class/tty",
                     std::shared_ptr<Clock> clock = nullptr);
  std::vector<SerialPortRecord> operator()();

 private:
  struct Stamp {
    long long modified_ns = -1, changed_ns = -1;
    unsigned long long inode = 0, size = 0, links = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<Stamp> stamp_now() const;

  std::string devFolder_;
  std::string ttyFolder_;
  std::shared_ptr<Clock> clock_;
  // Only the monitor's thread lists, one listing at a time.
  std::optional<Stamp> listedStamp_;  // the folder as it was when the ports below were listed
  double listedAt_ = 0;               // steady seconds
  std::vector<SerialPortRecord> listed_;
};

class SerialMonitor {
 public:
  using Callback = std::function<void(const SerialPortRecord&)>;
  using Lister = std::function<std::vector<SerialPortRecord>()>;

  // Without a lister, the host's ports (ChangedPortsLister).
  SerialMonitor(Callback on_add = nullptr, Callback on_remove = nullptr, double interval = 1.0,
                Lister lister = nullptr);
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
