#include "host/HostIdentity.h"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/BuildParams.h"
#include "core/Trim.h"
#include "core/Utf8.h"
#include "host/PlaceholderSerial.h"
#include "host/Sha256.h"
#include "host/UnicodeText.h"

namespace quillon {

std::string platform_description() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown platform";
  return std::string(info.sysname) + " " + info.nodename + " " + info.release + " " + info.version + " " +
         info.machine;
}

HostIdentity::HostIdentity(HostIdentitySettings settings, std::shared_ptr<CommandRunner> runner,
                           std::shared_ptr<WmiReader> wmi, LoggerClass* log,
                           std::function<std::string()> platform_description_fn)
    : settings_(std::move(settings)),
      runner_(runner ? std::move(runner) : std::make_shared<PosixCommandRunner>()),
      wmi_(std::move(wmi)),
      log_(log),
      platform_description_(platform_description_fn ? std::move(platform_description_fn) : platform_description) {
  if (settings_.system.empty()) settings_.system = running_system_name();
}

std::string HostIdentity::read_deviceId() {
  std::lock_guard lock(mutex_);
  if (deviceID_.empty()) deviceID_ = hashDeviceID(_read_deviceId());
  return deviceID_;
}

bool HostIdentity::deviceIdReadable() const {
  std::lock_guard lock(mutex_);
  return deviceIdReadable_;
}

std::string HostIdentity::_read_deviceId() {
  std::string serial;
  if (settings_.system == "linux") {
    serial = read_linux();
  } else if (settings_.system == "windows") {
    serial = read_windows();
  } else if (settings_.system == "darwin") {
    serial = read_darwin();
  }
  return serial.empty() ? nothing_found() : serial;
}

std::string HostIdentity::read_linux() {
  {
    std::ifstream in(settings_.device_tree_serial, std::ios::binary);
    if (in) {
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The device tree ends its text with a zero byte.
      if (!in.bad() && bytes.size() > 1) {
        bytes.pop_back();
        if (is_valid_utf8(bytes) && !is_placeholder(bytes, "device tree")) return bytes;
      }
    }
  }
  // sudo -n never waits for a password; the limit covers a tool that hangs.
  CommandOutput result;
  try {
    result = runner_->run({settings_.sudo, "-n", settings_.dmidecode, "-s", "system-serial-number"},
                          {"PATH=/usr/sbin:/usr/bin"}, settings_.command_limit);
  } catch (const std::exception&) {
    return {};
  }
  if (!result.started || result.timed_out || result.out.empty() || !is_valid_utf8(result.out)) return {};
  if (is_placeholder(result.out, "firmware table")) return {};
  return result.out;
}

bool HostIdentity::is_placeholder(const std::string& serial, const char* source) {
  if (!is_placeholder_serial(serial)) return false;
  // Only known placeholder texts reach the log, never a real serial.
  std::string shown;
  for (char c : serial) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) shown.push_back(c);
  }
  log().info("general", std::string("The ") + source + " serial \"" + trim(shown) +
                            "\" is a firmware placeholder: it does not identify this host");
  return true;
}

std::string HostIdentity::read_windows() {
  try {
    if (!wmi_) throw std::runtime_error("management instrumentation not available");
    std::string joined = wmi_->first_property("Win32_BaseBoard", "SerialNumber");
    joined += wmi_->first_property("Win32_Processor", "ProcessorId");
    joined += wmi_->first_property("Win32_BIOS", "SerialNumber");
    log().info("general", "ProcessorId: ", joined);
    return joined;
  } catch (const std::exception& e) {
    log().error("read wmi error", e.what());
    return {};
  }
}

std::string HostIdentity::read_darwin() {
  CommandOutput result = runner_->run({settings_.ioreg, "-rd1", "-c", "IOPlatformExpertDevice"},
                                      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, settings_.command_limit);
  if (!result.started) throw std::runtime_error("ioreg could not be started");
  if (result.timed_out) throw std::runtime_error("ioreg did not finish in time");
  if (result.exit_status != 0) throw std::runtime_error("ioreg ended with status " + std::to_string(result.exit_status));
  if (!is_valid_utf8(result.out)) throw std::runtime_error("ioreg output is not UTF-8");
  size_t begin = 0;
  while (begin <= result.out.size()) {
    size_t end = result.out.find('\n', begin);
    if (end == std::string::npos) end = result.out.size();
    std::string_view line(result.out.data() + begin, end - begin);
    if (line.find("IOPlatformUUID") != std::string_view::npos) {
      // Key and value each stand in double quotes: the value is the
      // second-to-last piece between quotes.
      size_t last = line.rfind('"');
      if (last == std::string_view::npos) throw std::runtime_error("IOPlatformUUID line without quotes");
      size_t before = last == 0 ? std::string_view::npos : line.rfind('"', last - 1);
      size_t from = before == std::string_view::npos ? 0 : before + 1;
      return std::string(line.substr(from, last - from));
    }
    begin = end + 1;
  }
  return {};
}

std::string HostIdentity::nothing_found() {
  if (deviceIdReadable_) {
    log().info("general", platform_description_());
    deviceIdReadable_ = false;
    log().warning("Device Id not readable");
  }
  return {};
}

std::string HostIdentity::skip_blank_characters(const std::string& text) {
  if (auto decoded = decode_utf8(text)) {
    std::u32string kept;
    for (char32_t c : *decoded) {
      if (!unicode::is_unicode_space(c)) kept.push_back(c);
    }
    return encode_utf8(kept);
  }
  std::string kept;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= 0x09 && u <= 0x0D) || (u >= 0x1C && u <= 0x20))) kept.push_back(c);
  }
  return kept;
}

std::string HostIdentity::hashDeviceID(const std::string& devID) { return sha256_hex(skip_blank_characters(devID)); }

HostIdentity& host_identity() {
  static HostIdentity instance;
  return instance;
}

}  // namespace quillon
