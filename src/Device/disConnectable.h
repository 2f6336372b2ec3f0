#pragma once
// Base of the objects that stand for removable hardware (instruments,
// docking stations, weather stations).
#include <atomic>
#include <string_view>

namespace quillon {

class disConnectable {
 public:
  disConnectable() = default;
  disConnectable(const disConnectable&) = delete;
  disConnectable& operator=(const disConnectable&) = delete;
  virtual ~disConnectable() = default;

  // The hardware is gone: run the teardown.
  virtual void disconnected() = 0;

  bool isConnected() const { return connected_.load(); }

  // Registry equality; by default an object equals only itself.
  virtual bool equals(const disConnectable& other) const { return this == &other; }
  // Whether this object is the instrument with that serial text.
  virtual bool matches_serial(std::string_view /*serial*/) const { return false; }

 protected:
  // Clears the flag in one step; true only for the one caller that cleared it,
  // so a teardown guarded by it runs once even when called from two threads.
  bool claim_teardown() { return connected_.exchange(false); }

 private:
  std::atomic<bool> connected_{true};
};

}  // namespace quillon
