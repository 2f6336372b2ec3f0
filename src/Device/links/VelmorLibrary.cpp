/*
 * Loads the Windows USB library and lists the instruments it reports. VelmorPlatform::process()
 * gathers the system, asset folder, architecture and loader; loadLib() builds the path from them
 * and calls the loader, and getDeviceList() works on the function table that comes back. Both
 * refuse a system other than "windows" before they touch the library.
 */
#include "Device/links/VelmorLibrary.h"

#include <stdexcept>

#include "core/BuildParams.h"
#include "core/HostHelpers.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quillon {

VelmorPlatform VelmorPlatform::process() {
  VelmorPlatform p;
  p.system = build_params().system;
  p.assets = getAssetsPath();
  p.architecture = build_params().architecture;
  p.open = open_velmor_dll;
  return p;
}

std::shared_ptr<const VelmorFunctions> open_velmor_dll(const std::filesystem::path& path) {
#if defined(_WIN32)
  // The module is not freed, so the function pointers taken from it stay valid after this returns.
  HMODULE module = ::LoadLibraryW(path.wstring().c_str());
  if (!module) throw std::runtime_error("LoadLibrary failed with code " + std::to_string(::GetLastError()));
  auto fns = std::make_shared<VelmorFunctions>();
  fns->WriteData = reinterpret_cast<decltype(fns->WriteData)>(::GetProcAddress(module, "WriteData"));
  fns->ReadData = reinterpret_cast<decltype(fns->ReadData)>(::GetProcAddress(module, "ReadData"));
  fns->GetExtendedError = reinterpret_cast<decltype(fns->GetExtendedError)>(::GetProcAddress(module, "GetExtendedError"));
  fns->GetDevicesList = reinterpret_cast<decltype(fns->GetDevicesList)>(::GetProcAddress(module, "GetDevicesList"));
  fns->ResetUSB = reinterpret_cast<decltype(fns->ResetUSB)>(::GetProcAddress(module, "ResetUSB"));
  // A table is handed out only when complete, so its users meet no null entry from this loader.
  if (!fns->WriteData || !fns->ReadData || !fns->GetExtendedError || !fns->GetDevicesList || !fns->ResetUSB)
    throw std::runtime_error("the USB library lacks a function");
  return fns;
#else
  throw std::runtime_error("cannot load a Windows library here: " + path.string());
#endif
}

std::shared_ptr<const VelmorFunctions> loadLib(const VelmorPlatform& platform, LoggerClass& log) {
  if (platform.system != "windows") {
    log.error("Windows-specific library loading called on non-Windows platform");
    throw std::runtime_error("Windows func called");
  }
  // Thrown outside the try block below, so this message reaches the caller as it stands.
  if (!platform.architecture) throw std::runtime_error("no build architecture to find the USB library by");
  const auto path = platform.assets / *platform.architecture / "Velmor.dll";
  log.info("general", "Loading DLL for " + *platform.architecture + " architecture from: " + path.string());
  // A std::exception from the loader is logged with its cause, while the caller sees one fixed
  // message. A missing loader or a null result goes the same way.
  try {
    if (!platform.open) throw std::runtime_error("no library loader");
    auto lib = platform.open(path);
    if (!lib) throw std::runtime_error("no library");
    return lib;
  } catch (const std::exception& e) {
    log.error("Failed to load USB library: " + std::string(e.what()));
    throw std::runtime_error("Error loading usb dll");
  }
}

std::vector<std::uint32_t> getDeviceList(const VelmorFunctions& usb_lib, const std::string& system, LoggerClass& log) {
  if (system != "windows") {
    log.error("Windows-specific device count called on non-Windows platform");
    throw std::runtime_error("Windows func called");
  }
  std::int32_t count = 0;
  // Zeroed so that slots the library leaves alone are skipped below.
  std::uint32_t table[128] = {};
  if (!usb_lib.GetDevicesList) throw std::runtime_error("Failed to get device list with code -1");
  const std::int32_t code = usb_lib.GetDevicesList(table, 127, &count);
  log.info("general", "Getting device count: " + std::to_string(count));
  if (code != 0) {
    log.error("Failed to get device count, error code: " + std::to_string(code));
    throw std::runtime_error("Failed to get device list with code " + std::to_string(code));
  }
  std::vector<std::uint32_t> numbers;
  // The result comes from the slots; count is only logged. Slots 7, 0, 9 give 7 and 9.
  for (std::uint32_t slot : table) {
    if (slot != 0) numbers.push_back(slot);
  }
  return numbers;
}

}  // namespace quillon
