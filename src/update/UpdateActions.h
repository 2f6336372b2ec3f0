#pragma once
// The version and self-update actions: "getVersion", "checkUpdate",
// "downloadUpdate" and "installUpdate".
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "core/EventManager.h"
#include "update/UpdaterLaunch.h"
#include "update/updateChecker.h"
#include "update/updateDownloader.h"

namespace quillon {

class getVersion : public Action {
 public:
  explicit getVersion(std::string version);
  void execute(Request& request, const ActionArgs& args) override;

 private:
  std::string version_;
};

class checkUpdateA : public Action {
 public:
  explicit checkUpdateA(std::shared_ptr<updateCheck> Checker, updateDownloader* downloader = nullptr);
  void execute(Request& request, const ActionArgs& args) override;

  std::shared_ptr<updateCheck> checker;
  updateDownloader* downloader;
};

class downloadUpdateAction : public Action {
 public:
  explicit downloadUpdateAction(updateDownloader& downloader);
  void execute(Request& request, const ActionArgs& args) override;

  updateDownloader& downloader;
};

// What an installation needs beyond the update settings.
struct InstallServices {
  LaunchSettings launch;
  // The folder the updater installs into: that of the running executable.
  std::function<std::filesystem::path()> install_target;
  // Asked once, `exit_delay` after the updater was started, on a thread of its own.
  std::function<void()> request_exit;
  std::chrono::milliseconds exit_delay{1000};
  std::function<void(std::function<void()>)> start_thread;
};

// The process's services: /proc/self/exe, the exit manager, the threads the
// process waits for before it ends.
InstallServices process_install_services(const UpdateSettings& settings);

class updateAction : public Action {
 public:
  // Creates the update folder. Throws "Unsupported OS" on another system.
  updateAction(EventManager& eventManager, UpdateSettings settings, InstallServices services);
  void execute(Request& request, const ActionArgs& args) override;

  static std::string get_updater_name(const std::string& system);
  // Opens the downloaded updater and checks it against the manifest's digest.
  std::unique_ptr<CheckedUpdater> verifyUpdate();
  void apply_update(const CheckedUpdater& updater, const std::string& destination_path);

  EventManager& eventManager;
  std::string update_path;
  std::string updaterPath;

 private:
  UpdateSettings settings_;
  InstallServices services_;
};

struct UpdateActionServices {
  UpdateActionServices(EventManager& em, updateDownloader& dl) : eventManager(em), downloader(dl) {}
  EventManager& eventManager;
  updateDownloader& downloader;
  std::string version;  // quillonVersion
  UpdateSettings settings;
  std::shared_ptr<ManifestCache> cache = shared_manifest_cache();
  InstallServices install;
};

// Appends "getVersion", "checkUpdate", "downloadUpdate" and "installUpdate".
void add_update_actions(std::vector<ActionPtr>& table, const UpdateActionServices& services);

}  // namespace quillon
