#include "update/UpdateActions.h"

#include <thread>

#include "UserInterface/RequestSettings.h"
#include "core/FinishProgramManager.h"
#include "core/ForegroundThreads.h"

namespace quillon {

namespace fs = std::filesystem;

getVersion::getVersion(std::string version)
    : Action("requestActions.getVersion.getVersion"), version_(std::move(version)) {
  name = "getVersion";
  tokenRequire(EtokenRequireLevel::NeverRequire);
}

void getVersion::execute(Request& request, const ActionArgs&) {
  request_logger().info("general", std::string("getVersion execute"));
  request.add_to_Response(Json{{"Response", Json{{"version", version_}}}});
}

checkUpdateA::checkUpdateA(std::shared_ptr<updateCheck> Checker, updateDownloader* downloader_)
    : Action("requestActions.checkupdate.checkUpdateA"), checker(std::move(Checker)), downloader(downloader_) {
  name = "checkUpdate";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void checkUpdateA::execute(Request& request, const ActionArgs&) {
  Json summary = checker->get();
  // An earlier download that a refused newer one left whole is still there to install.
  if (downloader) {
    summary["downloaded"] = downloader->dwnlStatus() == DownloadState::downloaded || downloader->holdsDownload();
  }
  // Without an endpoint nothing can be offered; the caller learns why.
  if (!checker->settings().server_url) request.warnings.push_back(checker->settings().missing_host_message);
  request.add_to_Response(Json{{"Response", summary}});
}

downloadUpdateAction::downloadUpdateAction(updateDownloader& downloader_)
    : Action("requestActions.downloadUpdate.downloadUpdateAction"), downloader(downloader_) {
  name = "downloadUpdate";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void downloadUpdateAction::execute(Request& request, const ActionArgs&) {
  const UpdateSettings& s = downloader.settings();
  request_logger().info("general", s.server_url.value_or(s.missing_host_message), s.update_path.string());
  const DownloadState state = downloader.download();
  request.add_to_Response(Json{{"Response", Json{{"status", to_text(state)}}}});
}

InstallServices process_install_services(const UpdateSettings& settings) {
  InstallServices s;
  s.launch = process_launch_settings(settings.system, settings.update_log);
  s.install_target = [] { return fs::read_symlink("/proc/self/exe").parent_path(); };
  s.request_exit = [] { finishProgramManager().request_exit(); };
  s.start_thread = [](std::function<void()> body) { foreground_threads().start(std::move(body)); };
  return s;
}

updateAction::updateAction(EventManager& em, UpdateSettings settings, InstallServices services)
    : Action("requestActions.updateAction.updateAction"),
      eventManager(em),
      update_path(settings.update_path.string()),
      settings_(std::move(settings)),
      services_(std::move(services)) {
  name = "installUpdate";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  updaterPath = update_path + "/" + get_updater_name(settings_.system);
  request_logger().info("general", "updater Path : " + updaterPath);
  fs::create_directories(update_path);
  request_logger().info("general", "Update action create path: " + update_path);
}

std::string updateAction::get_updater_name(const std::string& system) {
  if (system == "windows") return "updater.exe";
  if (system == "linux" || system == "darwin") return "updater";
  throw std::runtime_error("Unsupported OS");
}

std::unique_ptr<CheckedUpdater> updateAction::verifyUpdate() {
  if (!fs::is_directory(update_path)) throw std::runtime_error("Error update path");
  std::string body;
  try {
    body = https_get(endpoint_of(settings_) + "/update.json", settings_.check_limits, settings_.ca_file);
  } catch (const std::exception& e) {
    request_logger().error(std::string("Error verifying update ") + e.what());
    throw std::runtime_error("Update server is unavailable");
  }
  const Json manifest = parse_manifest(body);
  const Json& entry = platform_entry(manifest, settings_);
  auto hash = entry.find("updaterHash");
  const std::string expected = hash != entry.end() && hash->is_string() ? hash->get<std::string>() : std::string();
  // An absent digest never matches: the check fails closed.
  if (expected.empty()) throw std::runtime_error("Error checking checksum");
  return std::make_unique<CheckedUpdater>(updaterPath, expected);
}

void updateAction::apply_update(const CheckedUpdater& updater, const std::string& destination_path) {
  run_as_admin_subprocess(updater, {updaterPath, destination_path}, services_.launch);
  services_.start_thread([exit = services_.request_exit, delay = services_.exit_delay] {
    std::this_thread::sleep_for(delay);
    exit();
  });
}

void updateAction::execute(Request& request, const ActionArgs&) {
  request_logger().info("general", settings_.server_url.value_or(settings_.missing_host_message),
                fs::is_directory(update_path));
  const std::unique_ptr<CheckedUpdater> updater = verifyUpdate();
  const std::string target = services_.install_target().string();
  request_logger().info("general", "selfpath " + target);
  apply_update(*updater, target);
  request.add_to_Response(Json{{"Response", Json{{"status", "updating"}}}});
  eventManager.trigger(EventName::UPDATE_START, EventArgs{{std::any(request.get_response_to_send())}, {}});
}

void add_update_actions(std::vector<ActionPtr>& table, const UpdateActionServices& services) {
  table.push_back(std::make_shared<getVersion>(services.version));
  table.push_back(std::make_shared<checkUpdateA>(std::make_shared<updateCheck>(services.settings, services.cache),
                                                 &services.downloader));
  table.push_back(std::make_shared<downloadUpdateAction>(services.downloader));
  table.push_back(std::make_shared<updateAction>(services.eventManager, services.settings, services.install));
}

}  // namespace quillon
