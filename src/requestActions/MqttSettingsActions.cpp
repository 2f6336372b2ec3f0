#include "requestActions/MqttSettingsActions.h"

#include "UserInterface/CredentialMask.h"
#include "UserInterface/RequestSettings.h"
#include "core/AtomicFile.h"
#include "core/ConfigMerge.h"
#include "core/Constants.h"
#include "core/Trim.h"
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

  if (!host.is_null()) {
    if (json_truthy(host) && !host.is_string()) throw BadParameter("host", "a text");
    switch (check_broker_host(host)) {
      case BrokerHostVerdict::Empty: request.errors.emplace_back(kBrokerHostEmpty); return;
      case BrokerHostVerdict::Blocked: request.errors.emplace_back(kBrokerHostBlocked); return;
      case BrokerHostVerdict::AcceptedUnresolved:
        log.warning("Could not resolve MQTT host '" + loggable(trim(host.get<std::string>())) +
                    "', skipping DNS validation");
        break;
      case BrokerHostVerdict::Accepted: break;
    }
  }
  if (!port.is_null() && !broker_port(port)) {
    request.errors.emplace_back(kBrokerPortInvalid);
    return;
  }
  if (!password.is_null()) {
    const std::string text = required_text(password, "password");
    log.info("general", "MQTT password updated");
    write_file_atomically(files_.password, text, kPrivateFile);
  }
  static const char* const kChanges[] = {"username", "host", "enabled", "port", "caCert", "certFile", "keyFile", "ssl"};
  bool anyChange = false;
  for (const char* key : kChanges) anyChange = anyChange || !param(params, key).is_null();
  if (!anyChange) return;

  const std::pair<const char*, const std::filesystem::path*> certificates[] = {
      {"caCert", &files_.ca_cert}, {"certFile", &files_.cert_file}, {"keyFile", &files_.key_file}};
  for (const auto& [key, file] : certificates) {
    const Json value = param(params, key);
    if (value.is_null()) continue;
    // Decoded before the file is touched: a bad value leaves it as it was.
    std::string bytes;
    try {
      bytes = base64_decode(required_text(value, key));
    } catch (const std::invalid_argument&) {
      throw BadParameter(key, "a file as Base64 text");
    }
    write_file_atomically(*file, bytes, kPrivateFile);
  }

  Json change = Json::object();
  for (const char* key : {"enabled", "username", "port", "host", "ssl"}) {
    const Json value = param(params, key);
    if (!value.is_null()) change[key] = value;
  }
  // A TLS link that cannot even be set up is answered now, not found later
  // in the log; the settings stay as they were.
  const bool restarts = json_truthy(param(params, "enabled"));
  const Json stored = config_.get("mqtt");
  const Json ssl = change.contains("ssl") ? change["ssl"] : stored.is_object() ? stored.value("ssl", Json(false)) : Json(false);
  if (restarts && json_truthy(ssl)) {
    try {
      mqtt_tls_files(files_);
    } catch (const std::runtime_error& e) {
      log.warning(e.what());
      request.errors.emplace_back(e.what());
      return;
    }
  }
  log.info("general", "update mqqt config with " + masked_text(change));
  config_.edit([&change](Json& data) { data = deep_merge(data, Json{{"app", Json{{"mqtt", change}}}}); });
  log.info("general", "after mqqt update", masked_text(config_.config_data()));
  config_.save_config();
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
