#pragma once
// The MQTT broker settings ("getMqttConfig", "setMqttConfig") and the list
// of saved topics ("getMqttTopicList"). The password and certificate files
// live beside the configuration, readable by the service's user only.
#include <filesystem>
#include <vector>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "core/Config.h"
#include "core/EventManager.h"
#include "requestActions/MqttCredentialFiles.h"

namespace quillon {


class getMqttConfigAction : public Action {
 public:
  explicit getMqttConfigAction(Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

 private:
  Config& config_;
};

class setMqttConfigAction : public Action {
 public:
  setMqttConfigAction(EventManager& eventManager, Config& cfg = config(),
                      MqttCredentialFiles files = mqtt_credential_files());
  void execute(Request& request, const ActionArgs& args) override;

  EventManager& eventManager;

 private:
  Config& config_;
  MqttCredentialFiles files_;
};

class mqttTopicList : public Action {
 public:
  explicit mqttTopicList(Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

 private:
  Config& config_;
};

// Appends "setMqttConfig", "getMqttTopicList" and "getMqttConfig", in this
// order, to a built-in table.
void add_mqtt_settings_actions(std::vector<ActionPtr>& table, EventManager& eventManager, Config& cfg = config(),
                               MqttCredentialFiles files = mqtt_credential_files());

}  // namespace quillon
