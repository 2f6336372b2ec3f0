#include "requestActions/ConfigActions.h"

#include "UserInterface/RequestSettings.h"
#include "core/ConfigBounds.h"
#include "core/ConfigCheck.h"
#include "core/ConfigMerge.h"
#include "core/Constants.h"
#include "core/PortProbe.h"
#include "requestActions/BadParameter.h"
#include "requestActions/MqttSettingsCheck.h"
#include "requestActions/setDavConfig.h"

namespace quillon {

namespace {

// Checks of a change that another writer overtook, before it gives up.
constexpr int kConfigInstallAttempts = 3;

// The "new" side of a setting's entry in the difference, null when the
// setting did not change.
Json new_value(const Json& difference, const char* key) {
  auto entry = difference.find(key);
  if (entry == difference.end() || !entry->is_object()) return nullptr;
  auto value = entry->find("new");
  return value == entry->end() ? Json() : *value;
}

bool equals_number(const Json& value, double number) {
  if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == number;
  return value.is_number() && value.get<double>() == number;
}

bool equals_false(const Json& value) { return equals_number(value, 0); }

// The storage limit of a whole configuration: "value" and "unit" of
// app.autoDownload.storageClearing.storage, null where absent.
std::pair<Json, Json> storage_limit_of(const Json& whole) {
  const Json* at = &whole;
  for (const char* key : {"app", "autoDownload", "storageClearing", "storage"}) {
    if (!at->is_object() || !at->contains(key)) return {nullptr, nullptr};
    at = &(*at)[key];
  }
  if (!at->is_object()) return {nullptr, nullptr};
  return {at->value("value", Json()), at->value("unit", Json())};
}
bool equals_true(const Json& value) { return equals_number(value, 1); }

// The MQTT section of a whole configuration, null where absent.
Json mqtt_section_of(const Json& whole) {
  if (!whole.is_object() || !whole.contains("app") || !whole["app"].is_object()) return nullptr;
  const Json& app = whole["app"];
  return app.contains("mqtt") ? app["mqtt"] : Json();
}

// The broker host and user name that `params` set, checked as "setMqttConfig"
// checks them (the host only when it differs from the stored one, so that
// the unchanged default of no host passes). Done before any lock is taken:
// a look-up may take a while.
std::optional<std::string> mqtt_text_refusal(const Json& params, const Json& storedSection) {
  const Json given = mqtt_section_of(params);
  if (!given.is_object()) return std::nullopt;  // no section, or one the kind check refuses
  const Json stored = storedSection.is_object() ? storedSection : Json::object();
  if (auto host = given.find("host"); host != given.end() && host->is_string() &&
                                      !json_equal(*host, stored.value("host", Json()))) {
    if (auto refusal = broker_host_refusal(*host)) return refusal;
  }
  if (auto username = given.find("username"); username != given.end() &&
                                              !json_equal(*username, stored.value("username", Json()))) {
    if (auto refusal = mqtt_username_refusal(*username)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

getConfigAction::getConfigAction(Config& cfg) : Action("requestActions.configActions.getConfigAction"), config_(cfg) {
  name = "getConfig";
  tokenRequire(EtokenRequireLevel::NeverRequire);
}

void getConfigAction::execute(Request& request, const ActionArgs&) {
  request.add_to_Response(Json{{"Response", config_.config_data()}});
}

setConfigAction::setConfigAction(EventManager& em, Config& cfg, std::filesystem::path data_folder,
                                 std::function<std::uint64_t()> storeSize, PortProbe ports)
    : Action("requestActions.configActions.setConfigAction"),
      eventManager(em),
      config_(cfg),
      data_folder_(data_folder.empty() ? cfg.cfg_path().parent_path() : std::move(data_folder)),
      storeSize_(std::move(storeSize)),
      ports_(ports ? std::move(ports) : [](const std::string&, int port) { return port_bind_problem(port); }),
      mqtt_files_(mqtt_credential_files_beside(cfg.cfg_path())) {
  name = "setConfig";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setConfigAction::execute(Request& request, const ActionArgs&) {
  // No "Params" (or one the request refused as no object): nothing changes.
  const auto given = request.command.find("Params");
  if (given == request.command.end()) {
    request.errors.emplace_back(kMissingConfigParam);
    return;
  }
  const Json params = *given;
  const Json wantDefaults = params.is_object() && params.contains("default") ? params["default"] : Json();

  bool reload = false;
  if (auto it = request.command.find("Reload"); it != request.command.end()) {
    reload = json_truthy(*it);
    request.command.erase(it);
  }
  request_logger().info("general", "setConfig reload", reload);

  // Asked before the configuration is locked, as "setDavConfig" does.
  const std::uint64_t stored = storeSize_ ? storeSize_() : 0;
  if (!json_truthy(wantDefaults)) {
    if (auto refusal = mqtt_text_refusal(params, config_.get("mqtt"))) {
      request_logger().warning("setConfig refused:", *refusal);
      request.errors.push_back(*refusal);
      return;
    }
  }
  // Built and checked on a snapshot without the configuration's lock, so a
  // getConfig meanwhile never waits for the check; installed only if no other
  // writer (setDavConfig, the tray) changed it meanwhile, else checked again
  // on the newer configuration.
  auto turn = config_.writer_turn();
  Json difference;
  bool installed = false;
  for (int attempt = 0; attempt < kConfigInstallAttempts && !installed; ++attempt) {
    Config::Snapshot current = config_.snapshot();
    const Json& old = current.data;
    Json next;
    if (json_truthy(wantDefaults)) {
      next = config_.defaults();  // a copy: the defaults stay as built
    } else {
      Json update = params;
      Json ui;
      if (auto it = update.find("ui"); it != update.end()) {
        ui = *it;
        update.erase(it);
      }
      next = deep_merge(old, update);
      if (!ui.is_null()) next["ui"] = ui;
    }
    auto problem = config_problem(next, config_.defaults(), data_folder_);
    if (!problem) problem = config_bound_problem(next);
    if (!problem) problem = listening_port_problem(old, next, ports_);
    if (problem) {
      request_logger().warning("setConfig refused:", *problem);
      request.errors.push_back(*problem);
      return;
    }
    // A changed storage limit meets the same refusal as through "setDavConfig".
    const auto [oldLimit, oldUnit] = storage_limit_of(old);
    const auto [limit, unit] = storage_limit_of(next);
    if (!json_equal(oldLimit, limit) || !json_equal(oldUnit, unit)) {
      if (auto refusal = storage_limit_refusal(limit, unit, stored)) {
        request_logger().warning("setConfig refused:", *refusal);
        request.errors.push_back(*refusal);
        return;
      }
    }
    // A TLS link that will be used is tried with the files it would use,
    // as through "setMqttConfig"; the files themselves do not change here.
    const Json mqttAfter = mqtt_section_of(next);
    if (!json_equal(mqtt_section_of(old), mqttAfter) && mqtt_tls_link_wanted(mqttAfter)) {
      if (auto refusal = mqtt_tls_refusal(mqtt_files_)) {
        request_logger().warning("setConfig refused:", *refusal);
        request.errors.push_back(*refusal);
        return;
      }
    }
    Json whole = deep_diff_deepest(old, next);
    difference = whole.is_object() && whole.contains("app") ? whole["app"] : Json();
    installed = config_.set_new_config_if_unchanged(std::move(next), current.version);
  }
  turn.unlock();
  if (!installed) {
    request_logger().warning("setConfig refused: the configuration kept changing while it was checked");
    request.errors.emplace_back("The configuration changed while this change was checked; nothing was saved");
    return;
  }

  if (json_truthy(difference)) fire_change_events(difference);
  if (reload) {
    try {
      eventManager.trigger(EventName::SET_CONFIG);
    } catch (const std::exception& e) {
      request.errors.emplace_back("Error sending reloadUI");
      request_logger().error("error sending reload", e.what());
    }
  }
}

void setConfigAction::fire_change_events(const Json& difference) {
  auto changed = [&](const char* key) { return difference.contains(key); };
  auto fire = [&](EventName event) { eventManager.trigger(event); };

  if (changed("tcpPort")) fire(EventName::RESTART_TCP);

  if (equals_false(new_value(difference, "wsEnabled"))) {
    fire(EventName::STOP_WS);
  } else if (equals_true(new_value(difference, "wsEnabled"))) {
    fire(EventName::RESTART_WS);
  } else if (json_truthy(config_.get("wsEnabled")) && changed("wsPort")) {
    fire(EventName::RESTART_WS);
  }

  if (changed("activeUI")) {
    fire(equals_false(new_value(difference, "activeUI")) ? EventName::WEB_UI_STOP : EventName::WEB_UI_START);
  }
  if (changed("nerida")) {
    fire(equals_false(new_value(difference, "nerida")) ? EventName::NERIDA_STOP : EventName::NERIDA_START);
  }

  if (equals_false(new_value(difference, "deviceTcpServer"))) {
    fire(EventName::TCP_CONNECTIONS_STOP);
  } else if (equals_true(new_value(difference, "deviceTcpServer"))) {
    fire(EventName::TCP_CONNECTIONS_START);
  } else if (json_truthy(config_.get("deviceTcpServer")) && changed("deviceTcpPort")) {
    fire(EventName::TCP_CONNECTIONS_START);
  }

  const Json mqttDifference = difference.contains("mqtt") ? difference["mqtt"] : Json::object();
  if (json_truthy(mqttDifference)) {
    if (equals_false(new_value(mqttDifference, "enabled"))) {
      fire(EventName::MQTT_STOP);
    } else {
      const Json mqtt = config_.get("mqtt", Json::object());
      const Json enabled = mqtt.is_object() && mqtt.contains("enabled") ? mqtt["enabled"] : Json(true);
      if (json_truthy(enabled)) fire(EventName::MQTT_RESTART);
    }
  }

  if (changed("disabledExternalLogin")) fire(EventName::EXTERNAL_TOKEN_REQ_CHANGE);
}

}  // namespace quillon
