#pragma once
// The tray front-end: the object whose `run` holds the main thread once
// start-up is over, until `stop` (a finish callback) ends it. The kind
// depends on the operating system: headless on Linux, a tray icon on
// Windows, a menu-bar item on macOS.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/JsonText.h"
#include "desktop/DesktopFacilities.h"

namespace quillon {

class FinishProgramManager;
class LoggerClass;
class NotifierInterface;

// What the front-ends reach beyond their three arguments; tests give their own.
struct DesktopSettings {
  std::string system;                  // empty: the running one
  std::filesystem::path assets;        // empty: the asset folder
  std::shared_ptr<DesktopShell> shell; // null: the system's
  // The local store folder ("autoDownload" "path", "." when unset), read at each call.
  std::function<std::string()> store_folder;
  // Stores a new store folder in the configuration and saves it; throws on failure.
  std::function<void(const std::string&)> save_store_folder;
  LoggerClass* log = nullptr;
};

class TrayIconBase {
 public:
  // An empty `address` (web front off) is kept: the browser entry is then disabled.
  TrayIconBase(NotifierInterface* notifier = nullptr, FinishProgramManager* finish_manager = nullptr,
               std::string address = "http://localhost", DesktopSettings settings = {});
  virtual ~TrayIconBase() = default;
  TrayIconBase(const TrayIconBase&) = delete;
  TrayIconBase& operator=(const TrayIconBase&) = delete;

  // Opens the web front; nothing when it is off.
  void open_browser();
  // Holds the calling thread until `stop`; throws Interrupted once
  // `interrupted` (set by a signal handler) turns true. When `exit_signal`
  // (a termination signal) turns true, the headless loop requests the exit,
  // so the finish callbacks run.
  virtual void run(const std::atomic<bool>* interrupted = nullptr, const std::atomic<bool>* exit_signal = nullptr) = 0;
  // Any thread, never blocks; a stop before `run` makes `run` return at once.
  virtual void stop() = 0;
  void open_folder();

  bool can_open_browser() const { return !address.empty(); }

  struct Interrupted {};

  NotifierInterface* const notifier;
  FinishProgramManager* const finish_manager;
  const std::string address;
  const std::string iconPath;

 protected:
  LoggerClass& log() const;
  const DesktopSettings settings_;
};

// "a/./b//c/../d" as Windows writes it: "a\\b\\d".
std::string windows_normal_path(const std::string& path);

// The front-end of the settings' system ("linux": headless).
std::unique_ptr<TrayIconBase> make_tray_icon(NotifierInterface* notifier, FinishProgramManager* finish_manager,
                                             std::string address, DesktopSettings settings = {});

// The status window layer of `system`, or none (Linux, macOS).
StatusWindowShower status_window_for(const std::string& system);

}  // namespace quillon
