#pragma once
// Shared pieces of the device-manager, docking-station, weather-station and
// USB tests: a world of collaborators for devices, a scripted station link,
// and a bounded wait for a condition.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConnectedDevices.h"
#include "ConnectionInterface.h"
#include "DeviceServices.h"
#include "DeviceTestLog.h"
#include "MeasurementSink.h"
#include "TransactionLock.h"
#include "UsbDeviceRef.h"
#include "exceptions.h"

namespace quillon::test {

// Polls `ready` until it holds; `limit` is only a safety net against hangs.
inline bool eventually(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A sink that keeps every record it is given.
class KeepingSink : public MeasurementSink {
 public:
  void put(std::shared_ptr<Measurement> record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override {
    std::lock_guard lock(mutex_);
    latest_[serial] = std::move(record);
  }
  void putBuffer(std::shared_ptr<Measurement>, const std::string&) override {}
  void disconnected(const std::string& serial) override {
    std::lock_guard lock(mutex_);
    lost_.push_back(serial);
  }
  std::vector<std::shared_ptr<Measurement>> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::shared_ptr<Measurement> latest(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    auto it = latest_.find(serial);
    return it == latest_.end() ? nullptr : it->second;
  }
  std::vector<std::string> lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Measurement>> records_;
  std::map<std::string, std::shared_ptr<Measurement>> latest_;
  std::vector<std::string> lost_;
};

// Collaborators of devices built in a test: own registry, sink and log,
// fast polling, no real pauses.
struct ManagerWorld {
  CaptureLog log;
  ConnectedDevices registry;
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();

  DeviceServices services() {
    DeviceServices s;
    s.sink = sink;
    s.registry = &registry;
    s.neridaEnabled = [] { return false; };
    s.log = &log;
    s.interval = 0.05;
    s.identifyAttempts = 3;
    s.identifyPause = std::chrono::milliseconds(0);
    s.setupPause = std::chrono::milliseconds(0);
    s.protocol.sleeper = [](std::chrono::milliseconds) {};
    s.protocol.log = &log;
    return s;
  }
};

// A station link that answers from a list of packets and keeps what was written.
class ScriptedStationLink : public ConnectionInterface, public UsbDeviceCarrier {
 public:
  explicit ScriptedStationLink(std::optional<UsbDeviceRef> dev = UsbDeviceRef{1, 5, std::nullopt})
      : ConnectionInterface(4000, 64), dev_(dev) {
    con_type = connectionEnum::USB;
  }
  void write(std::string_view command, int, bool = true) override {
    std::lock_guard lock(mutex_);
    written_.emplace_back(command);
  }
  std::string read(int) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (packets_.empty()) return {};
    std::string p = packets_.front();
    packets_.pop_front();
    if (p == "!fail") throw std::runtime_error("read failed");
    if (p == "!gone") throw Disconnected();
    return p;
  }
  void begin_transaction() override { lock_.begin(); }
  void end_transaction() override { lock_.end(); }
  void clear_queue() override { ++clears_; }
  std::optional<UsbDeviceRef> usb_device() const override { return dev_; }

  void add(std::vector<std::string> packets) {
    std::lock_guard lock(mutex_);
    for (auto& p : packets) packets_.push_back(std::move(p));
  }
  std::vector<std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  void forget_written() {
    std::lock_guard lock(mutex_);
    written_.clear();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool held() const { return lock_.held(); }
  int clears_ = 0;

 private:
  std::optional<UsbDeviceRef> dev_;
  mutable std::mutex mutex_;
  std::deque<std::string> packets_;
  std::vector<std::string> written_;
  int reads_ = 0;
  TransactionLock lock_;
};

}  // namespace quillon::test
