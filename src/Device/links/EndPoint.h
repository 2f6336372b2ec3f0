#pragma once
// One direction of an instrument's USB link. Time-outs in milliseconds.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillon {

class EndPoint {
 public:
  virtual ~EndPoint() = default;
  virtual void write(std::string_view data, int timeout = 1000) = 0;
  virtual std::string read(int size, int timeout = 1000) = 0;
  // The transfer unit the link should write in; no value: 64.
  virtual std::optional<int> get_buffer_size() const { return std::nullopt; }
};

// A failed libusb transfer: keeps libusb's code and text.
class UsbError : public std::runtime_error {
 public:
  UsbError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Every transfer fails; for tests of the layers above.
class FailingEndpoint : public EndPoint {
 public:
  void write(std::string_view, int = 1000) override { throw std::runtime_error("Test write exception"); }
  std::string read(int, int = 1000) override { throw std::runtime_error("Test read exception"); }
};

}  // namespace quillon
