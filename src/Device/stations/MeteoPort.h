#pragma once
// The weather station's serial port: 19200 baud, 8N1, no flow control.
// close() only wakes and refuses further use; the descriptor is freed when
// the last user lets go, so a reader blocked in it never has it freed under it.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {

class MeteoPort {
 public:
  virtual ~MeteoPort() = default;
  // Throws std::system_error; std::runtime_error once closed.
  virtual void write(std::string_view bytes) = 0;
  // Up to `max` bytes, returning when that many came or `timeout` passed
  // since the call (then with what came, maybe nothing). Throws once closed.
  virtual std::string read(std::size_t max, std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
};

class SerialMeteoPort : public MeteoPort {
 public:
  // Opens and configures the port; throws std::system_error.
  explicit SerialMeteoPort(const std::string& device);
  ~SerialMeteoPort() override;
  void write(std::string_view bytes) override;
  std::string read(std::size_t max, std::chrono::milliseconds timeout) override;
  void close() override;

 private:
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::string device_;
};

}  // namespace quillon
