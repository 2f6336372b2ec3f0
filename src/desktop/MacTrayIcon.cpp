/*
 * Builds the menu, whose actions call back into this front-end, and shows dialogs by running
 * osascript through a runner that waits for each script. Status text travels from the notifier
 * list through a temporary file into the script, so its quotes and line breaks need no AppleScript
 * escaping. A chosen folder is saved through the settings, then the finish manager is asked for a
 * restart. A mutex guards the stop flag that run checks before it starts the application.
 */
#include "desktop/MacTrayIcon.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "core/FinishProgramManager.h"
#include "core/Logger.h"
#include "core/Notifier.h"
#include "desktop/StatusWidget.h"

namespace quillon {

namespace {

constexpr const char* kOsascript = "/usr/bin/osascript";
// A dialog waits for the user; this only bounds a tool that never returns.
constexpr std::chrono::minutes kDialogLimit{30};

// Needed because osascript ends its output with a line break, which would become part of the path:
// "/Users/a/\n" gives "/Users/a/". Text of blanks only gives "".
std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A named temporary file that stays after closing: (path, written).
std::filesystem::path write_temp_text(const std::filesystem::path& folder, const std::string& text) {
  std::string pattern = (folder / "quillon-status-XXXXXX.txt").string();
  // mkstemps replaces the X characters inside pattern itself, so pattern holds the real path from
  // here on. The 4 is the length of the suffix ".txt", which stays as it is.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file in " + folder.string());
  ::close(fd);
  std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
  out << text;
  // Closed before the check, because a write error may only show when the buffer is flushed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + pattern);
  return pattern;
}

}  // namespace

// A null runner becomes run_command with the dialog limit, and an empty temp_folder becomes the
// system's temporary folder, so the methods use both without checking.
MacTrayIcon::MacTrayIcon(NotifierInterface* notifier, FinishProgramManager* finish_manager, std::string address,
                         DesktopSettings settings, std::shared_ptr<MenuBarFacility> app, ScriptRunner runner,
                         std::filesystem::path temp_folder)
    : TrayIconBase(notifier, finish_manager, std::move(address), std::move(settings)),
      app_(std::move(app)),
      runner_(runner ? std::move(runner)
                     : ScriptRunner([](const std::vector<std::string>& argv) { return run_command(argv, kDialogLimit); })),
      temp_folder_(temp_folder.empty() ? std::filesystem::temp_directory_path() : std::move(temp_folder)) {}

// The actions capture this, so the menu must not outlive the front-end. The browser entry's state
// is worked out once here, which holds because address is const.
TrayMenu MacTrayIcon::menu() {
  TrayMenu items = {
      {"Open in browser", [this] { open_browser(); }, can_open_browser()},
      {"Quillon status", [this] { show_status(); }},
      {"Browse files", [this] { open_files_folder(); }},
      {"Change DAV folder", [this] { select_downloads_folder(); }},
  };
  TrayMenuItem separator;
  separator.separator = true;
  items.push_back(separator);
  return items;
}

void MacTrayIcon::run(const std::atomic<bool>*, const std::atomic<bool>*) {
  {
    // The lock ends before run_app, which blocks until quit; stop needs the same mutex in the
    // meantime.
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  app_->run_app("Quillon", iconPath, menu());
}

void MacTrayIcon::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set before quit, so a stop that comes ahead of run still makes run return at once.
    stopped_ = true;
  }
  app_->quit();
}

std::string MacTrayIcon::status_text() const {
  // The first StatusWidget in a NotifierList supplies the text. Any other notifier, or a list
  // without such a widget, leads to the fixed sentence below.
  if (const auto* list = dynamic_cast<const NotifierList*>(notifier)) {
    for (NotifierInterface* member : list->notifiers) {
      if (const auto* widget = dynamic_cast<const StatusWidget*>(member)) return widget->get_status_text();
    }
  }
  return "Quillon is running";
}

void MacTrayIcon::show_status() {
  if (!notifier) {
    log().info("general", "Show status clicked (notifier not available)");
    return;
  }
  show_status_modal(status_text());
  log().info("general", "Show status clicked - displayed macOS modal window");
}

std::string MacTrayIcon::status_script(const std::string& temp_file) {
  const std::string pad(16, ' ');
  const std::vector<std::string> lines = {
      "set statusText to read POSIX file \"" + temp_file + "\"",
      "",
      "-- Create a native modal dialog with scrollable text area",
      "-- Using a more sophisticated approach for better text display",
      "set dialogResult to display dialog statusText with title \"Quillon Status\" with icon note buttons {\"OK\"} "
      "default button \"OK\" giving up after 0",
      "",
      "-- If the dialog times out or fails, show an alternative",
      "if dialogResult is false then",
      "    display dialog \"Status information is available but too long for a simple dialog. Please check the "
      "application logs.\" with title \"Quillon Status\" with icon note buttons {\"OK\"} default button \"OK\"",
      "end if",
  };
  std::string script = "\n";
  for (const auto& line : lines) script += pad + line + "\n";
  return script + pad;
}

std::string MacTrayIcon::alert_text(const std::string& status_text) {
  // Lengths count bytes: 500 pass unchanged, 501 become the first 500 plus "...", 503 in all.
  if (status_text.size() <= kAlertLimit) return status_text;
  return status_text.substr(0, kAlertLimit) + "...";
}

void MacTrayIcon::show_status_modal(const std::string& status_text) {
  const std::filesystem::path temp_file = write_temp_text(temp_folder_, status_text);
  // The runner must not return before osascript ends: the script reads the temporary file, which
  // is removed below.
  const CommandResult result = runner_({kOsascript, "-e", status_script(temp_file.string())});
  if (!result.started) {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing in place of the start error
    // below.
    std::filesystem::remove(temp_file, ignored);
    throw std::runtime_error("osascript cannot be started: " + result.error);
  }
  // A script that started but failed leaves the user without the dialog, so the platform's own
  // alert shows the shortened text.
  if (result.exit_status != 0) app_->alert("Quillon Status", alert_text(status_text), "OK");
  std::error_code ignored;
  std::filesystem::remove(temp_file, ignored);
}

void MacTrayIcon::select_downloads_folder() {
  try {
    const CommandResult chosen =
        runner_({kOsascript, "-e", "POSIX path of (choose folder with prompt \"Change DAV folder for Quillon\")"});
    // Cancelling the folder dialog ends the script with an error, hence a non-zero exit status.
    if (!chosen.started || chosen.exit_status != 0) {
      log().info("general", "Change DAV folder cancelled by user");
      return;
    }
    const std::string path = trimmed(chosen.output);
    if (path.empty()) return;
    try {
      settings_.save_store_folder(path);
      // Reached only when the save did not throw, so a failed save requests no restart.
      if (finish_manager) finish_manager->request_restart();
    } catch (const std::exception& e) {
      log().error("Failed to update config with selected downloads folder ", e.what());
    }
    app_->notify("Quillon", "Downloads folder set", path);
    log().info("general", "Downloads folder set to " + path + " via tray menu");
  } catch (const std::exception&) {
    log().error("Unexpected error while selecting downloads folder");
  }
}

}  // namespace quillon
