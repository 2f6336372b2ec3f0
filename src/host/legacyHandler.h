#pragma once
// Start-up corrections of two system files on the QG500 unit: the service
// unit must stop only its main process, and the hotspot must offer CCMP
// alone. Files are only written (never a reload or restart), and only when
// a line changes.
#include <filesystem>
#include <iostream>
#include <string>

namespace quillon {

inline constexpr const char* service_file = "/etc/systemd/system/quillon.service";
inline constexpr const char* hostapd_file = "/etc/hostapd/hostapd.conf";

// Adds "KillMode=process" to the first [Service] section unless a
// "KillMode=" line exists anywhere. A missing file is reported on `out`.
// Returns whether the file was rewritten; read or write errors are thrown.
bool ensure_killmode_process(const std::filesystem::path& path, std::ostream& out = std::cout);

// "wpa_pairwise=TKIP CCMP" lines become "wpa_pairwise=CCMP". Returns whether
// the file was rewritten; a missing or unreadable file is thrown.
bool disable_TKIP(const std::filesystem::path& path = hostapd_file);

struct LegacyPaths {
  std::filesystem::path unit = service_file;
  std::filesystem::path hostapd = hostapd_file;
};

// Both fix-ups in order, only when `qg500_serial` is set; otherwise no file
// is opened.
void run_legacy_fixups(const std::string& qg500_serial, const LegacyPaths& paths = {},
                       std::ostream& out = std::cout);

}  // namespace quillon
