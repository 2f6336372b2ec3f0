#pragma once
// The macOS menu-bar front-end: a menu-bar item whose menu opens the web
// front and the store folder, shows the status in a dialog and chooses a new
// store folder with a restart. The application itself is the platform
// layer's (MenuBarFacility); the dialogs are AppleScript run by osascript.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Subprocess.h"
#include "desktop/TrayIconBase.h"
#include "desktop/TrayMenu.h"

namespace quillon {

// The platform's menu-bar application.
class MenuBarFacility {
 public:
  virtual ~MenuBarFacility() = default;
  // Runs the application with its icon and menu until `quit`.
  virtual void run_app(const std::string& name, const std::string& icon_path, const TrayMenu& menu) = 0;
  virtual void quit() = 0;  // any thread
  virtual void notify(const std::string& title, const std::string& subtitle, const std::string& message) = 0;
  virtual void alert(const std::string& title, const std::string& message, const std::string& ok) = 0;
};

// Runs a helper program (osascript) and waits for it.
using ScriptRunner = std::function<CommandResult(const std::vector<std::string>& argv)>;

class MacTrayIcon : public TrayIconBase {
 public:
  static constexpr std::size_t kAlertLimit = 500;

  MacTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager, std::string address,
              DesktopSettings settings, std::shared_ptr<MenuBarFacility> app, ScriptRunner runner = nullptr,
              std::filesystem::path temp_folder = {});

  void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr) override;
  void stop() override;
  void open_files_folder() { open_folder(); }
  void show_status();
  void show_status_modal(const std::string& status_text);
  void select_downloads_folder();

  TrayMenu menu();
  // The status the dialog shows: the status window's text, else "Quillon is running".
  std::string status_text() const;
  static std::string status_script(const std::string& temp_file);
  static std::string alert_text(const std::string& status_text);

 private:
  const std::shared_ptr<MenuBarFacility> app_;
  const ScriptRunner runner_;
  const std::filesystem::path temp_folder_;
  std::mutex mutex_;  // guards stopped_
  bool stopped_ = false;
};

}  // namespace quillon
