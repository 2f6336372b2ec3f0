#pragma once
// What the front-ends need of a desktop system, as small interfaces: the
// notification-area icon, the folder chooser and the status window. The
// thin platform layers implement them; everything else stays portable.
#include <functional>
#include <memory>
#include <string>

#include "desktop/DesktopShell.h"
#include "desktop/TrayMenu.h"

namespace quillon {

struct TrayIconSpec {
  std::string name;
  std::string icon_path;
  TrayMenu menu;
  std::function<void()> on_double_click;
};

// The platform's notification-area icon.
class TrayIconFacility {
 public:
  virtual ~TrayIconFacility() = default;
  // Shows the icon and handles its events on the calling thread until `stop_loop`.
  virtual void run_loop(const TrayIconSpec& spec) = 0;
  // Both from any thread.
  virtual void set_visible(bool visible) = 0;
  virtual void stop_loop() = 0;
};

// The system's folder selection dialog: blocks, "" when cancelled.
using FolderChooser = std::function<std::string()>;

// Shows one read-only window with the text on the calling thread until the
// user closes it; throws when no window can be opened.
using StatusWindowShower = std::function<void(const std::string& status_text)>;

#ifdef _WIN32
// The Windows layer (WindowsPlatform.cpp).
std::shared_ptr<DesktopShell> windows_shell();
std::shared_ptr<TrayIconFacility> windows_tray_facility();
FolderChooser windows_folder_chooser();
StatusWindowShower windows_status_window();
#endif

}  // namespace quillon
