#pragma once
// Loading the maker's Windows USB library and asking it for the attached
// instruments. The loader is injectable so the logic runs on every system.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device/links/WindowsVelmorDevice.h"
#include "core/Logger.h"

namespace quillon {

struct VelmorPlatform {
  std::string system;                       // "windows", "linux", ...
  std::filesystem::path assets;             // the asset folder
  std::optional<std::string> architecture;  // "x64", "arm64" or none
  // Opens the library file and fills the function table; throws on failure.
  std::function<std::shared_ptr<const VelmorFunctions>(const std::filesystem::path&)> open;

  // The running process's values (the system's own loader on Windows).
  static VelmorPlatform process();
};

// Throws "Windows func called" off Windows, "Error loading usb dll" when the
// library cannot be loaded. Loads anew at each call.
std::shared_ptr<const VelmorFunctions> loadLib(const VelmorPlatform& platform, LoggerClass& log);
// Every non-zero slot of the library's 128-slot table, in slot order. Throws
// "Windows func called" off Windows, "Failed to get device list with code N".
std::vector<std::uint32_t> getDeviceList(const VelmorFunctions& usb_lib, const std::string& system, LoggerClass& log);

// Opens a Windows dynamic library (Windows builds only; throws elsewhere).
std::shared_ptr<const VelmorFunctions> open_velmor_dll(const std::filesystem::path& path);

}  // namespace quillon
