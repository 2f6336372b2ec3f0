#pragma once
// A stable identifier of the machine: SHA-256 hex of its hardware serial
// with all white space removed, worked out once per process. A firmware
// placeholder in place of a serial counts as no serial.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/Logger.h"
#include "host/CommandRunner.h"

namespace quillon {

// Windows management instrumentation: the named property of the first
// instance of a class. Throws when it cannot be read.
class WmiReader {
 public:
  virtual ~WmiReader() = default;
  virtual std::string first_property(const std::string& wmi_class, const std::string& property) = 0;
};

struct HostIdentitySettings {
  std::string system;  // "linux", "windows", "darwin"; empty: the running one
  std::filesystem::path device_tree_serial = "/sys/firmware/devicetree/base/serial-number";
  std::string sudo = "/usr/bin/sudo";
  std::string dmidecode = "/usr/sbin/dmidecode";
  std::string ioreg = "/usr/sbin/ioreg";
  // A hung tool or a sudo that waits for a password must not stop start-up.
  std::chrono::milliseconds command_limit{10000};
};

class HostIdentity {
 public:
  explicit HostIdentity(HostIdentitySettings settings = {}, std::shared_ptr<CommandRunner> runner = nullptr,
                        std::shared_ptr<WmiReader> wmi = nullptr, LoggerClass* log = nullptr,
                        std::function<std::string()> platform_description = nullptr);

  // 64 lower-case hex digits. On macOS a failing system query is thrown and
  // nothing is cached; elsewhere it never fails.
  std::string read_deviceId();
  // The raw serial as the source gave it, or "" when none can be found.
  std::string _read_deviceId();

  static std::string hashDeviceID(const std::string& devID);
  static std::string skip_blank_characters(const std::string& text);

  bool deviceIdReadable() const;

 private:
  std::string read_linux();
  std::string read_windows();
  std::string read_darwin();
  std::string nothing_found();
  // True, with an info line, when `serial` is a firmware placeholder.
  bool is_placeholder(const std::string& serial, const char* source);
  LoggerClass& log() const { return log_ ? *log_ : logger(); }

  HostIdentitySettings settings_;
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<WmiReader> wmi_;
  LoggerClass* log_;
  std::function<std::string()> platform_description_;
  mutable std::mutex mutex_;
  std::string deviceID_;
  bool deviceIdReadable_ = true;
};

// The process instance.
HostIdentity& host_identity();

// Operating system name, host name, release, version and machine.
std::string platform_description();

}  // namespace quillon
