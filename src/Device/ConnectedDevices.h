#pragma once
// The registry of attached hardware: every instrument's Device and the
// weather station, in the order they were added.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Device/disConnectable.h"

namespace quillon {

class ConnectedDevices {
 public:
  ConnectedDevices() = default;
  ConnectedDevices(const ConnectedDevices&) = delete;
  ConnectedDevices& operator=(const ConnectedDevices&) = delete;

  // The one process registry, made on first use.
  static ConnectedDevices& instance();

  // Appends; the same object may stand twice.
  void add_device(std::shared_ptr<disConnectable> device);
  // Removes the first entry that is this very object, then tells the object.
  // An object that is not registered is left alone and gets no notice.
  void remove_device(disConnectable& device);
  // Tells every entry it is gone, then drops those entries.
  void clear();

  std::vector<std::shared_ptr<disConnectable>> get_devices() const;
  std::size_t size() const;
  bool empty() const;
  // Negative indexes count from the end; out of range throws std::out_of_range.
  std::shared_ptr<disConnectable> at(std::ptrdiff_t index) const;
  // Whether an instrument with this serial is registered.
  bool contains(std::string_view serial) const;
  // Whether an entry equal to `object` (by the entry's own equality) is registered.
  bool contains(const disConnectable& object) const;

  // The registered entries of one kind, in order.
  template <class T>
  std::vector<std::shared_ptr<T>> entries_of() const {
    std::vector<std::shared_ptr<T>> out;
    for (const auto& entry : get_devices()) {
      if (auto typed = std::dynamic_pointer_cast<T>(entry)) out.push_back(std::move(typed));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<disConnectable>> devices_;
};

}  // namespace quillon
