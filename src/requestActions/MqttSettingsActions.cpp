#include "requestActions/MqttSettingsActions.h"

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/ConfigMerge.h"
#include "core/Constants.h"
#include "core/FileSetChange.h"
#include "host/BrokerAddress.h"
#include "requestActions/BadParameter.h"
#include "requestActions/Base64.h"
#include "requestActions/ChannelList.h"
#include "requestActions/MqttTlsFiles.h"

namespace quillon {
namespace {

// The credential files are the service user's alone.
constexpr mode_t kPrivateFile = 0600;

Json param(const Json& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? Json() : *it;
}

std::string required_text(const Json& value, const char* key) {
  if (!value.is_string()) throw BadParameter(key, "a text");
  return value.get<std::string>();
}

// Outside text in a log line stays one line.
std::string loggable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return to_reply_text(Json(text));
  }
  return text;
}

}  // namespace

MqttCredentialFiles mqtt_credential_files() {
  const Constants& c = constants();
  return {c.mqttpasswordPath, c.mqttmqttca_certPath, c.mqttmqttcertfilePath, c.mqttmqttkeyfilePath};
}

getMqttConfigAction::getMqttConfigAction(Config& cfg)
    : Action("requestActions.mqttConfig.getMqttConfigAction"), config_(cfg) {
  name = "getMqttConfig";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void getMqttConfigAction::execute(Request& request, const ActionArgs&) {
  request_logger().info("general", "getMqttConfigAction execute");
  request.add_to_Response(Json{{"Response", config_.get("mqtt")}});
}

setMqttConfigAction::setMqttConfigAction(EventManager& bus, Config& cfg, MqttCredentialFiles files)
    : Action("requestActions.mqttConfig.setMqttConfigAction"), eventManager(bus), config_(cfg), files_(std::move(files)) {
  name = "setMqttConfig";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setMqttConfigAction::execute(Request& request, const ActionArgs&) {
  auto& log = request_logger();
  log.info("general", "setMqttConfigAction execute");
  const Json params = request.command.contains("Params") && request.command["Params"].is_object()
                          ? request.command["Params"]
                          : Json::object();
  const Json host = param(params, "host");
  const Json port = param(params, "port");
  const Json password = param(params, "password");

  // Everything is read and checked before any file changes: a refusal
  // leaves every file and setting as it was.
  if (!host.is_null()) {
    if (json_truthy(host) && !host.is_string()) throw BadParameter("host", "a text");
    const BrokerHostCheck check = check_broker_host(host);
    switch (check.verdict) {
      case BrokerHostVerdict::Empty: request.errors.emplace_back(kBrokerHostEmpty); return;
      case BrokerHostVerdict::Blocked: request.errors.emplace_back(kBrokerHostBlocked); return;
      case BrokerHostVerdict::LookupFailed:
        log.warning(broker_lookup_failure_text(check));
        request.errors.emplace_back(broker_lookup_failure_text(check));
        return;
      case BrokerHostVerdict::AcceptedUnresolved:
        log.warning("Could not resolve MQTT host '" + loggable(check.name) + "', skipping DNS validation");
        break;
      case BrokerHostVerdict::Accepted: break;
    }
  }
  if (!port.is_null() && !broker_port(port)) {
    request.errors.emplace_back(kBrokerPortInvalid);
    return;
  }
  const std::optional<std::string> newPassword =
      password.is_null() ? std::nullopt : std::optional<std::string>(required_text(password, "password"));

  // A certificate given empty or null removes its uploaded file (TLS then
  // trusts the system's authorities); an empty file is never a certificate.
  struct Upload {
    const char* key;
    const std::filesystem::path* file;
    std::optional<std::string> bytes;  // nothing: remove
  };
  std::vector<Upload> uploads;
  for (const auto& [key, file] : {std::pair{"caCert", &files_.ca_cert}, std::pair{"certFile", &files_.cert_file},
                                  std::pair{"keyFile", &files_.key_file}}) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    Upload upload{key, file, std::nullopt};
    if (!it->is_null()) {
      try {
        upload.bytes = base64_decode(required_text(*it, key));
      } catch (const std::invalid_argument&) {
        throw BadParameter(key, "a file as Base64 text");
      }
      if (upload.bytes->empty()) upload.bytes.reset();
    }
    uploads.push_back(std::move(upload));
  }

  FileSetChange change_files;
  if (newPassword) change_files.replace(files_.password, *newPassword, kPrivateFile);
  static const char* const kChanges[] = {"username", "host", "enabled", "port", "ssl"};
  bool anyChange = !uploads.empty();
  for (const char* key : kChanges) anyChange = anyChange || !param(params, key).is_null();
  if (!anyChange) {
    if (newPassword) {
      log.info("general", "MQTT password updated");
      change_files.commit();
    }
    return;
  }
  for (const Upload& upload : uploads) {
    if (upload.bytes) {
      change_files.replace(*upload.file, *upload.bytes, kPrivateFile);
    } else {
      change_files.remove(*upload.file);
    }
  }

  Json change = Json::object();
  for (const char* key : {"enabled", "username", "port", "host", "ssl"}) {
    const Json value = param(params, key);
    if (!value.is_null()) change[key] = value;
  }
  // A TLS link that cannot even be set up is answered now, not found later
  // in the log: tried with the files as they would be after the change.
  const bool restarts = json_truthy(param(params, "enabled"));
  const Json stored = config_.get("mqtt");
  const Json ssl = change.contains("ssl") ? change["ssl"] : stored.is_object() ? stored.value("ssl", Json(false)) : Json(false);
  if (restarts && json_truthy(ssl)) {
    const MqttCredentialFiles staged{change_files.staged(files_.password), change_files.staged(files_.ca_cert),
                                     change_files.staged(files_.cert_file), change_files.staged(files_.key_file)};
    try {
      mqtt_tls_files(staged);
    } catch (const std::runtime_error& e) {
      log.warning(e.what());
      request.errors.emplace_back(e.what());
      return;
    }
  }
  if (newPassword) log.info("general", "MQTT password updated");
  log.info("general", "update mqqt config with " + masked_text(change));
  change_files.commit();
  std::optional<Json> previous;
  try {
    config_.edit([&change, &previous](Json& data) {
      if (data.is_object() && data.contains("app") && data["app"].is_object() && data["app"].contains("mqtt")) {
        previous = data["app"]["mqtt"];
      }
      data = deep_merge(data, Json{{"app", Json{{"mqtt", change}}}});
    });
    log.info("general", "after mqqt update", masked_text(config_.config_data()));
    config_.save_config();
  } catch (...) {
    // The files and the settings go back together.
    change_files.roll_back();
    config_.edit([&previous](Json& data) {
      if (previous) {
        data["app"]["mqtt"] = *previous;
      } else if (data.contains("app") && data["app"].is_object()) {
        data["app"].erase("mqtt");
      }
    });
    throw;
  }
  change_files.finish();
  eventManager.trigger(restarts ? EventName::MQTT_RESTART : EventName::MQTT_STOP);
}

mqttTopicList::mqttTopicList(Config& cfg) : Action("requestActions.mqttTopicList.mqttTopicList"), config_(cfg) {
  name = "getMqttTopicList";
  tokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void mqttTopicList::execute(Request& request, const ActionArgs&) {
  request.add_to_Response(Json{{"Response", channel_list_entries(config_.getMqtt(), "Topic")}});
}

void add_mqtt_settings_actions(std::vector<ActionPtr>& table, EventManager& eventManager, Config& cfg,
                               MqttCredentialFiles files) {
  table.push_back(std::make_shared<setMqttConfigAction>(eventManager, cfg, std::move(files)));
  table.push_back(std::make_shared<mqttTopicList>(cfg));
  table.push_back(std::make_shared<getMqttConfigAction>(cfg));
}

}  // namespace quillon
