#pragma once
// The text of system_info.txt in the support archive: host, memory,
// network, the C++ runtime and system metrics, read from the host now.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quillon {

struct SystemInfoSources {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::function<std::string()> localAddress;  // get_local_address
  std::chrono::milliseconds cpuSample{1000};
};

// The whole file; throws when a row other than the network and frequency
// rows fails.
std::string system_info_text(const SystemInfoSources& sources);
// The fallback content after such a failure.
std::string system_info_fallback(const std::string& error);
// "1 day, 2:00:05", "0:59:00".
std::string uptime_text(long long seconds);

}  // namespace quillon
