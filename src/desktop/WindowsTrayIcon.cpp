#include "desktop/WindowsTrayIcon.h"

#include <thread>

#include "core/FinishProgramManager.h"
#include "core/Logger.h"
#include "core/Notifier.h"

namespace quillon {

WindowsTrayIcon::WindowsTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                                 std::string address, DesktopSettings settings, std::shared_ptr<TrayIconFacility> icon,
                                 FolderChooser chooser)
    : TrayIconBase(notifier, finish_manager, std::move(address), std::move(settings)),
      icon_(std::move(icon)),
      chooser_(std::move(chooser)) {}

TrayIconSpec WindowsTrayIcon::spec() {
  TrayIconSpec s;
  s.name = "Quillon";
  s.icon_path = iconPath;
  s.menu = {
      {"Open in browser", [this] { open_browser(); }, can_open_browser()},
      {"Quillon status", [this] { showStatus(); }},
      {"Select files folder", [this] { selectPath(); }},
      {"Files", [this] { open_folder(); }},
      {"Quit", [this] { stop(); }},
  };
  s.on_double_click = [this] { open_browser(); };
  return s;
}

void WindowsTrayIcon::run(const std::atomic<bool>*, const std::atomic<bool>*) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  icon_->run_loop(spec());
}

void WindowsTrayIcon::stop() {
  log().info("general", "quit tray icon");
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  icon_->set_visible(false);
  icon_->stop_loop();
}

void WindowsTrayIcon::showStatus() {
  if (notifier) notifier->showNotifier();
}

void WindowsTrayIcon::selectPath() {
  std::thread([this] {
    try {
      apply_chosen_folder(chooser_ ? chooser_() : std::string());
    } catch (const std::exception& e) {
      log().error("Select files folder failed:", e.what());
    }
  }).detach();
}

void WindowsTrayIcon::apply_chosen_folder(const std::string& path) {
  if (path.empty()) return;
  settings_.save_store_folder(path);
  if (finish_manager) finish_manager->request_restart();
}

}  // namespace quillon
