#include "Device/ConnectedDevices.h"

#include <algorithm>
#include <stdexcept>

namespace quillon {

ConnectedDevices& ConnectedDevices::instance() {
  static ConnectedDevices registry;
  return registry;
}

void ConnectedDevices::add_device(std::shared_ptr<disConnectable> device) {
  if (!device) return;
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

void ConnectedDevices::remove_device(disConnectable& device) {
  std::shared_ptr<disConnectable> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& entry) { return entry.get() == &device; });
    if (found == devices_.end()) return;
    removed = std::move(*found);
    devices_.erase(found);
  }
  // Outside the lock: a Device's teardown calls back into the registry.
  device.disconnected();
}

void ConnectedDevices::clear() {
  const auto entries = get_devices();
  for (const auto& entry : entries) entry->disconnected();
  std::lock_guard lock(mutex_);
  // Only the entries that were told; one added meanwhile stays.
  for (const auto& entry : entries) {
    auto found = std::find(devices_.begin(), devices_.end(), entry);
    if (found != devices_.end()) devices_.erase(found);
  }
}

std::vector<std::shared_ptr<disConnectable>> ConnectedDevices::get_devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::size_t ConnectedDevices::size() const {
  std::lock_guard lock(mutex_);
  return devices_.size();
}

bool ConnectedDevices::empty() const { return size() == 0; }

std::shared_ptr<disConnectable> ConnectedDevices::at(std::ptrdiff_t index) const {
  std::lock_guard lock(mutex_);
  const auto count = static_cast<std::ptrdiff_t>(devices_.size());
  const auto position = index < 0 ? count + index : index;
  if (position < 0 || position >= count) throw std::out_of_range("registry index out of range");
  return devices_[static_cast<std::size_t>(position)];
}

bool ConnectedDevices::contains(std::string_view serial) const {
  for (const auto& entry : get_devices()) {
    if (entry->matches_serial(serial)) return true;
  }
  return false;
}

bool ConnectedDevices::contains(const disConnectable& object) const {
  for (const auto& entry : get_devices()) {
    if (entry->equals(object)) return true;
  }
  return false;
}

}  // namespace quillon
