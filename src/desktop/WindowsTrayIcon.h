#pragma once
// The Windows tray front-end: an icon in the notification area with a menu
// (open the web front, the status window, choose and open the store folder,
// quit), whose event loop holds the main thread. The icon itself is the
// platform layer's (TrayIconFacility); this class is the portable part.
#include <memory>
#include <mutex>
#include <string>

#include "desktop/DesktopFacilities.h"
#include "desktop/TrayIconBase.h"

namespace quillon {

class WindowsTrayIcon : public TrayIconBase {
 public:
  WindowsTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager, std::string address,
                  DesktopSettings settings, std::shared_ptr<TrayIconFacility> icon, FolderChooser chooser);

  void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr) override;
  void stop() override;
  void showStatus();
  // Starts the folder chooser on a thread of its own and returns at once.
  void selectPath();
  // The chooser's work, on its thread: store the folder, then restart.
  void apply_chosen_folder(const std::string& path);

  TrayIconSpec spec();

 private:
  const std::shared_ptr<TrayIconFacility> icon_;
  const FolderChooser chooser_;
  std::mutex mutex_;  // guards stopped_ against a stop racing the start of the loop
  bool stopped_ = false;
};

}  // namespace quillon
