#include "requestActions/MqttSettingsActions.h"

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/ConfigMerge.h"
#include "core/Constants.h"
#include "core/FileSetChange.h"
#include "core/Logger.h"
#include "host/BrokerAddress.h"
#include "requestActions/BadParameter.h"
#include "requestActions/Base64.h"
#include "requestActions/ChannelList.h"
#include "requestActions/MqttSettingsCheck.h"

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
  const Json username = param(params, "username");
  const Json password = param(params, "password");

  // Everything is read and checked before any file changes: a refusal
  // leaves every file and setting as it was.
  auto refuse = [&request](const std::optional<std::string>& refusal) {
    if (refusal) request.errors.push_back(*refusal);
    return refusal.has_value();
  };
  if (!host.is_null()) {
    if (json_truthy(host) && !host.is_string()) throw BadParameter("host", "a text");
    if (refuse(broker_host_refusal(host))) return;
  }
  if (!port.is_null() && !broker_port(port)) {
    request.errors.emplace_back(kBrokerPortInvalid);
    return;
  }
  if (!username.is_null() && refuse(mqtt_username_refusal(username))) return;
  const std::optional<std::string> newPassword =
      password.is_null() ? std::nullopt : std::optional<std::string>(required_text(password, "password"));
  if (newPassword && refuse(mqtt_password_refusal(*newPassword))) return;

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
  Json change = Json::object();
  for (const char* key : {"enabled", "username", "port", "host", "ssl"}) {
    const Json value = param(params, key);
    if (!value.is_null()) change[key] = value;
  }
  if (!newPassword && uploads.empty() && change.empty()) return;  // nothing given: nothing to do

  // One settings change at a time through either door: what is tried below
  // is what lands.
  auto turn = config_.writer_turn();
  FileSetChange change_files;
  if (newPassword) change_files.replace(files_.password, *newPassword, kPrivateFile);
  for (const Upload& upload : uploads) {
    if (upload.bytes) {
      change_files.replace(*upload.file, *upload.bytes, kPrivateFile);
    } else {
      change_files.remove(*upload.file);
    }
  }
  // A link that will be used is tried with the files as they would be after
  // the change, whatever the request leaves out; a link that is off is
  // tried when it is switched on.
  const Json stored = config_.get("mqtt");
  const Json after = deep_merge(stored.is_object() ? stored : Json::object(), change);
  if (mqtt_tls_link_wanted(after)) {
    const MqttCredentialFiles staged{change_files.staged(files_.password), change_files.staged(files_.ca_cert),
                                     change_files.staged(files_.cert_file), change_files.staged(files_.key_file)};
    if (refuse(mqtt_tls_refusal(staged))) return;
  }
  if (change.empty()) {
    change_files.commit();
    change_files.finish();
    if (newPassword) log.info("general", "MQTT password updated");
    return;
  }
  log.info("general", "update mqqt config with " + capped_log_text(masked_text(change)));
  // The files and config.json land together, or nothing does.
  config_.commit_with_files(
      [&change](Json& data) { data = deep_merge(data, Json{{"app", Json{{"mqtt", change}}}}); }, change_files);
  turn.unlock();
  if (newPassword) log.info("general", "MQTT password updated");
  log.info("general", "after mqqt update", capped_log_text(masked_text(config_.config_data())));
  eventManager.trigger(json_truthy(param(params, "enabled")) ? EventName::MQTT_RESTART : EventName::MQTT_STOP);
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
