#pragma once
// Where a started device is handed for automatic download of its files. The
// downloader lives in a higher layer; StandInAutoDownloadRegistrar keeps the
// list until the composition root installs the real one.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillon {

class Device;
class EventManager;

class AutoDownloadRegistrar {
 public:
  virtual ~AutoDownloadRegistrar() = default;
  // Called before the device with `serial` becomes visible to callers, so
  // a transfer asked for it meanwhile waits for its add_device to end.
  virtual void expect_device(const std::string& /*serial*/) {}
  virtual void add_device(std::shared_ptr<Device> device) = 0;
  // The bus of the download status events, handed over by the service core.
  virtual void set_event_bus(EventManager*) {}
};

// STAND-IN until the automatic downloader is wired: remembers the devices
// only, and weakly, so a lost instrument (its link, its thread) is freed.
class StandInAutoDownloadRegistrar : public AutoDownloadRegistrar {
 public:
  void add_device(std::shared_ptr<Device> device) override {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [](const std::weak_ptr<Device>& d) { return d.expired(); });
    devices_.push_back(std::move(device));
  }
  // The registered devices that still exist.
  std::vector<std::shared_ptr<Device>> devices() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Device>> out;
    for (const auto& weak : devices_) {
      if (auto device = weak.lock()) out.push_back(std::move(device));
    }
    return out;
  }
  // Entries held, gone devices included until the next registration.
  std::size_t entries() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Device>> devices_;
};

}  // namespace quillon
