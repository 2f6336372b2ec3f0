#include "desktop/DesktopShell.h"

#include "core/Subprocess.h"
#include "desktop/DesktopFacilities.h"

namespace quillon {

namespace {

// macOS: the system tool "open" shows a folder in the Finder and an address in the browser.
class MacShell : public DesktopShell {
 public:
  void open_url(const std::string& address) override { run_command({"/usr/bin/open", address}, std::chrono::seconds(30)); }
  void open_folder(const std::string& path) override { run_command({"/usr/bin/open", path}, std::chrono::seconds(30)); }
};

}  // namespace

std::shared_ptr<DesktopShell> system_shell(const std::string& system) {
#ifdef _WIN32
  if (system == "windows") return windows_shell();
#endif
  if (system == "darwin") return std::make_shared<MacShell>();
  return std::make_shared<HeadlessShell>();
}

}  // namespace quillon
