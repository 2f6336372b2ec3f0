#include "requestActions/setDavConfig.h"

#include <sys/statvfs.h>

#include <cctype>
#include <cmath>
#include <system_error>

#include "UserInterface/RequestSettings.h"
#include "core/ConfigCheck.h"
#include "requestActions/BadParameter.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool known_size_unit(const Json& unit) {
  if (!unit.is_string()) return false;
  const std::string u = lower(unit.get<std::string>());
  return u == "gb" || u == "mb" || u == "kb";
}

// Age clearing counts in days whatever the unit says, so only days are taken.
bool known_time_unit(const Json& unit) { return unit.is_string() && lower(unit.get<std::string>()) == "days"; }

std::uint64_t statvfs_free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), folder.string());
  }
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Json param(const Json& params, const char* key, const Json& fallback = nullptr) {
  auto it = params.find(key);
  return it == params.end() ? fallback : *it;
}

Json& ensure_object(Json& parent, const char* key) {
  Json& child = parent[key];
  if (!child.is_object()) child = Json::object();
  return child;
}

}  // namespace

std::uint64_t size_unit_factor(const Json& unit) {
  const std::string u = unit.is_string() ? lower(unit.get<std::string>()) : "";
  if (u == "mb") return 1048576;
  if (u == "kb") return 1024;
  return 1073741824;
}

std::optional<std::string> storage_limit_refusal(const Json& limit, const Json& unit, std::uint64_t stored) {
  if (!limit.is_number() || limit.is_boolean()) return std::nullopt;  // the settings check judges the form
  const double requested = limit.get<double>() * static_cast<double>(size_unit_factor(unit));
  if (requested >= static_cast<double>(stored)) return std::nullopt;
  return "The selected size limit " + to_reply_text(limit) + " " + (unit.is_string() ? unit.get<std::string>() : "") +
         " is smaller than the size of the downloaded files " + std::to_string(stored) +
         " bytes. Please remove files first to change the limit.";
}

setDavConfigAction::setDavConfigAction(DavSettingsServices services, Config& cfg)
    : Action("requestActions.setDavConfig.setDavConfigAction"), dav(std::move(services)), config_(cfg) {
  name = "setDavConfig";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
  if (!dav.currentSize) dav.currentSize = [] { return std::uint64_t{0}; };
  if (!dav.freeSpace) dav.freeSpace = statvfs_free_space;
  if (dav.dataFolder.empty()) dav.dataFolder = config_.cfg_path().parent_path();
}

void setDavConfigAction::execute(Request& request, const ActionArgs&) {
  // No "Params" (or one the request refused as no object): nothing changes.
  const auto given = request.command.find("Params");
  if (given == request.command.end()) {
    request.errors.emplace_back(kMissingConfigParam);
    return;
  }
  const Json& params = *given;
  const Json enabled = param(params, "enabled");
  const Json path = param(params, "path");
  const Json deleteAfterDownload = param(params, "deleteAfterDownload");
  const Json filters = param(params, "filters");
  const Json enableStorageClearing = param(params, "enableStorageClearing");
  const Json enableDateClearing = param(params, "enableDateClearing");
  const Json storageLimit = param(params, "storageLimit", 0);
  const Json storageLimitUnit = param(params, "storageLimitUnit");
  const Json storageTimeLimit = param(params, "storageTimeLimit");
  const Json storageTimeUnit = param(params, "storageTimeUnit");

  const bool limitGiven = json_truthy(storageLimit) && json_truthy(storageLimitUnit);
  // Asked before the configuration is locked: the downloader reads the
  // configuration under its own locks.
  const std::uint64_t current = limitGiven ? dav.currentSize() : 0;
  {
    auto writing = config_.write_lock();
    Json whole = config_.config_data();
    Json& app = ensure_object(whole, "app");
    // A configuration without the section starts from a copy of the
    // defaults, so the change reaches what is saved.
    if (!app.contains("autoDownload") || !app["autoDownload"].is_object()) {
      const Json& defaults = config_.defaults();
      app["autoDownload"] = defaults.contains("app") && defaults["app"].contains("autoDownload")
                                ? defaults["app"]["autoDownload"]
                                : Json::object();
    }
    Json& section = app["autoDownload"];
    Json& clearing = ensure_object(section, "storageClearing");
    Json& storage = ensure_object(clearing, "storage");
    Json& date = ensure_object(clearing, "date");

    if (limitGiven) {
      if (!storageLimit.is_number() || !std::isfinite(storageLimit.get<double>())) {
        request.errors.emplace_back("The \"storageLimit\" must be a number");
        return;
      }
      if (!known_size_unit(storageLimitUnit)) {
        request.errors.emplace_back("The \"storageLimitUnit\" must be gb, mb or kb");
        return;
      }
      if (auto refusal = storage_limit_refusal(storageLimit, storageLimitUnit, current)) {
        request.errors.push_back(*refusal);
        return;
      }
      storage["value"] = storageLimit;
      storage["unit"] = storageLimitUnit;
    }
    if (!enabled.is_null()) section["enabled"] = enabled;
    if (json_truthy(path)) section["path"] = path;
    if (!deleteAfterDownload.is_null()) section["deleteAfterDownload"] = deleteAfterDownload;
    if (!filters.is_null()) section["filters"] = filters;
    if (!enableStorageClearing.is_null()) storage["enabled"] = enableStorageClearing;
    if (!enableDateClearing.is_null()) date["enabled"] = enableDateClearing;
    if (json_truthy(storageTimeLimit) && json_truthy(storageTimeUnit)) {
      if (!known_time_unit(storageTimeUnit)) {
        request.errors.emplace_back("The \"storageTimeUnit\" must be days");
        return;
      }
      date["value"] = storageTimeLimit;
      date["unit"] = storageTimeUnit;
    }

    // Only this section is judged: the rest is not this request's doing.
    const Json candidate{{"app", Json{{"autoDownload", section}}}};
    if (auto problem = config_problem(candidate, config_.defaults(), dav.dataFolder)) {
      request.errors.push_back(*problem);
      return;
    }
    // One assignment: readers see the old section or the new one.
    Json finished = section;
    config_.edit([&](Json& held) {
      if (!held["app"].is_object()) held["app"] = Json::object();
      held["app"]["autoDownload"] = std::move(finished);
    });
    config_.save_config();
  }
  warn_when_short_of_space(request);
}

void setDavConfigAction::warn_when_short_of_space(Request& request) {
  try {
    const Json section = config_.get("autoDownload", Json::object());
    const Json& storage = section.at("storageClearing").at("storage");
    const Json value = storage.contains("value") ? storage["value"] : Json(0);
    const double limit = value.get<double>() * static_cast<double>(size_unit_factor(storage.at("unit")));
    const std::uint64_t free = dav.freeSpace(fs::path(section.at("path").get<std::string>()));
    const double room = limit - static_cast<double>(dav.currentSize());
    if (static_cast<double>(free) < room) {
      request.get_response()["Warnings"] = Json::array({"Storage clearing may be required to free up space for downloads."});
    }
  } catch (const std::exception& e) {
    request_logger().error("Error checking storage space: ", e.what());
  }
}

}  // namespace quillon
