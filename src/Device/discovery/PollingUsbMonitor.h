#pragma once
// A hot-plug monitor for systems without udev: lists the instruments'
// devices every `period` and reports each one that appeared or went.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Device/discovery/UsbBackend.h"

namespace quillon {

class PollingUsbMonitor : public UsbHotplugMonitor {
 public:
  // The identifiers of the devices present now; throws when listing fails.
  using Lister = std::function<std::set<std::string>()>;

  // `properties` go with every report (the vendor id the handlers compare).
  PollingUsbMonitor(Lister lister, Properties properties, std::chrono::milliseconds period = std::chrono::seconds(2));
  ~PollingUsbMonitor() override;

  // The first listing is taken as the state at start (the start-up scan
  // takes those devices up); later changes are reported.
  void start(Callback on_add, Callback on_remove) override;
  void stop() override;
  // One listing and its reports, as the thread does it.
  void poll_once();

 private:
  void run();

  Lister lister_;
  Properties properties_;
  std::chrono::milliseconds period_;
  Callback on_add_, on_remove_;
  std::set<std::string> known_;
  bool primed_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quillon
