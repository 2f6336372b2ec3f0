#include "desktop/DesktopFacilities.h"
#include "desktop/NoneTrayIcon.h"
#include "desktop/WindowsTrayIcon.h"

#include "core/BuildParams.h"

namespace quillon {

std::unique_ptr<TrayIconBase> make_tray_icon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                                             std::string address, DesktopSettings settings) {
  if (settings.system.empty()) settings.system = running_system_name();
#ifdef _WIN32
  if (settings.system == "windows") {
    return std::make_unique<WindowsTrayIcon>(notifier, finish_manager, std::move(address), std::move(settings),
                                             windows_tray_facility(), windows_folder_chooser());
  }
#endif
  // macOS builds need the menu-bar layer, which this build does not carry:
  // every other system gets the headless front-end.
  return std::make_unique<NoneTrayIcon>(notifier, finish_manager, std::move(address), std::move(settings));
}

StatusWindowShower status_window_for(const std::string& system) {
#ifdef _WIN32
  if (system == "windows") return windows_status_window();
#endif
  (void)system;
  return nullptr;
}

}  // namespace quillon
