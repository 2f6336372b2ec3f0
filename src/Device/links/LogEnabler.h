#pragma once
// The per-instrument traffic log switch, shared by the logging link and the
// protocol object; bulk reads turn it off for the length of a transfer.
#include <atomic>

namespace quillon {

class LogEnabler {
 public:
  void enable() { enabled_.store(true); }
  void disable() { enabled_.store(false); }
  explicit operator bool() const { return enabled_.load(); }
  bool enabled() const { return enabled_.load(); }

 private:
  std::atomic<bool> enabled_{true};
};

}  // namespace quillon
