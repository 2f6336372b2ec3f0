#pragma once
// The unit's telemetry: about once a minute one line about the host's
// condition (processor load, memory, swap, own size and processor use,
// temperature, firmware throttle flags, history database sizes) into
// logs/system_metrics.log, written and flushed by a thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quillon {

class LoggerClass;
class RotatingFileHandler;

struct SystemMetricsSettings {
  std::filesystem::path data_folder;  // buffer.db and logs/ lie here
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path vcgencmd = "/usr/bin/vcgencmd";
  std::chrono::milliseconds vcgencmd_timeout{2000};
  std::chrono::milliseconds first_sample_delay{1000};
  std::chrono::milliseconds sample_interval{60000};
  std::int64_t max_bytes = 1000000;
  int backup_count = 5;
  // Seconds of a monotonic clock, for the own process's processor use.
  std::function<double()> monotonic_seconds;
};

class SystemMetricsLogger {
 public:
  SystemMetricsLogger(SystemMetricsSettings settings, LoggerClass& log);
  ~SystemMetricsLogger();
  SystemMetricsLogger(const SystemMetricsLogger&) = delete;
  SystemMetricsLogger& operator=(const SystemMetricsLogger&) = delete;

  // Starts the telemetry thread once; no serial, an empty one or "UNKNOWN"
  // only logs that the telemetry is disabled. Errors of the file or thread
  // reach the caller.
  void start(const std::optional<std::string>& serial);
  void stop();
  bool running() const;

  // One sample message; a failing source gives its field's failure value.
  std::string format_sample();
  std::optional<double> read_cpu_temperature_c() const;
  std::optional<std::string> read_throttled_flags() const;
  static std::string decode_throttled(const std::optional<std::string>& hex_str);
  static std::uint64_t file_size(const std::filesystem::path& path);
  std::filesystem::path file() const;

 private:
  struct CpuTimes {
    std::uint64_t busy = 0, total = 0;
  };
  std::optional<CpuTimes> read_host_cpu() const;
  std::optional<double> read_own_cpu_seconds() const;
  std::optional<std::uint64_t> read_own_rss_bytes() const;
  bool facility_available() const;
  void write_line(const std::string& message);
  void loop();

  SystemMetricsSettings settings_;
  LoggerClass& log_;
  std::unique_ptr<RotatingFileHandler> file_;
  std::optional<CpuTimes> last_host_;
  std::optional<std::pair<double, double>> last_own_;  // (cpu seconds, wall seconds)
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_requested_ = false;
  bool running_ = false;
  std::thread thread_;
};

// The process telemetry, started by the service manager with the unit's serial.
void start_system_metrics_logger(const std::optional<std::string>& serial);

}  // namespace quillon
