#pragma once
// Where the self-update looks and how long it waits: the update endpoint,
// the platform of this build, the update folder and the limits. The process
// takes them from its fixed values; tests give their own (a loopback server
// and its test CA).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update/HttpsFetch.h"
#include "update/ZipExtract.h"

namespace quillon {

struct UpdateSettings {
  // "https://<updateServerHost>/downloads/quillon"; none while the host is not set.
  std::optional<std::string> server_url;
  // What the update functions report while `server_url` is none.
  std::string missing_host_message = "the update server host is not set";
  // Certificate authorities the endpoint is checked against; empty: the system's store.
  std::string ca_file;
  std::string running_version;                // the release version, without the commit
  std::string system = "linux";               // "linux", "windows", "darwin"
  std::optional<std::string> architecture;    // "x64", "arm64" or none
  std::string unit_serial;                    // QG500Serial
  std::filesystem::path update_path;          // the update folder
  std::filesystem::path update_log;           // logs/updatelog.txt of the data folder

  HttpsLimits check_limits{std::chrono::seconds(4), std::chrono::seconds(4), std::chrono::seconds(20), 1 << 20};
  HttpsLimits link_limits{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(20), 1 << 20};
  HttpsLimits archive_limits{std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::minutes(30),
                             std::size_t{512} << 20};
  // What the archive's members may claim: 10,000 members, 1 GiB a member,
  // 2 GiB in all, and 64 MiB left free on the disk after them.
  ZipLimits unpack_limits;
  // How long a fetched manifest is served from the cache.
  double manifest_max_age_seconds = 1800;
  // Wall-clock time in seconds since the epoch.
  std::function<double()> now;
};

// The process's settings, from its fixed values and build parameters.
UpdateSettings process_update_settings();

// The base address, or a failure with `missing_host_message`.
const std::string& endpoint_of(const UpdateSettings& settings);

}  // namespace quillon
