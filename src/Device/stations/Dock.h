#pragma once
// A docking station: one link that carries several instruments. It is
// polled every `period` seconds for the serials it holds; each new one
// becomes a Device on a docked link and goes to newDevicehandler, each one
// gone goes to removedDeviceHandler. The station itself is never registered.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DeviceServices.h"
#include "Device/disConnectable.h"
#include "Device/discovery/typeGetter.h"
#include "Device/links/LoggingConnection.h"
#include "Device/links/dockedConnection.h"

namespace quillon {

struct DockSettings {
  // Registry asked whether a listed serial is already served; null: the process one.
  ConnectedDevices* registry = nullptr;
  // How docked instruments are built (sink, registry, clocks, ...).
  DeviceServices deviceServices = DeviceServices::process();
  DockedLinkSettings link;
  // Pause between two type or subtype tries.
  Sleeper querySleep;
  LoggerClass* log = nullptr;
};

class Dock : public disConnectable {
 public:
  using Handler = std::function<void(std::shared_ptr<Device>)>;

  // Asks the station's serial ("-1" when it does not answer) and wraps the link.
  Dock(std::shared_ptr<ConnectionInterface> inter, double period, DockSettings settings = {});
  ~Dock() override;

  // Starts the polling thread; once, after both handlers are set.
  void startPeriodicDock();
  // The station is gone: polling stops and every docked instrument is told.
  void disconnected() override;

  void checkForNew(const std::vector<std::string>& serials);
  void checkForRemove(const std::vector<std::string>& serials);
  // One polling pass (the thread runs these with `period` pauses).
  void poll_once();
  // The listing reply's docked serials: entries other than "0", in order.
  static std::vector<std::string> docked_serials(const std::string& reply);

  std::vector<std::shared_ptr<Device>> dockedDevices() const;
  bool stopped() const { return stopDockEvent_.load(); }
  // True once the polling thread has ended.
  bool polling_ended() const { return ended_.load(); }
  const std::string& dockSerial() const { return dockSerial_; }

  std::shared_ptr<LoggingConnection> inter;
  const double period;
  Handler newDevicehandler;
  Handler removedDeviceHandler;

 private:
  void _periodicDockCheck();
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }
  ConnectedDevices& registry() const { return settings_.registry ? *settings_.registry : ConnectedDevices::instance(); }

  DockSettings settings_;
  std::string dockSerial_;
  mutable std::mutex devices_mutex_;
  std::vector<std::shared_ptr<Device>> dockedDevices_;
  std::atomic<bool> stopDockEvent_{false};
  std::atomic<bool> ended_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  bool destroying_ = false;
  std::thread t_;
};

}  // namespace quillon
