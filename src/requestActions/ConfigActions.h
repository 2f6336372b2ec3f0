#pragma once
// "getConfig" and "setConfig": the whole configuration read, and replaced by
// the defaults or by the request's values merged in; after the save every
// governed setting that changed fires the event its service follows.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "UserInterface/Action.h"
#include "UserInterface/Request.h"
#include "core/Config.h"
#include "core/EventManager.h"
#include "core/ListeningPortCheck.h"
#include "requestActions/MqttCredentialFiles.h"

namespace quillon {

class getConfigAction : public Action {
 public:
  explicit getConfigAction(Config& cfg = config());
  void execute(Request& request, const ActionArgs& args) override;

 private:
  Config& config_;
};

class setConfigAction : public Action {
 public:
  // `data_folder` bounds where the store folder setting may point;
  // `storeSize` tells what the store holds, for the storage-limit check
  // (null: an empty store); `ports` tells why a server could not listen on a
  // port (a test bind when not given). The MQTT link's TLS files lie beside
  // config.json.
  explicit setConfigAction(EventManager& eventManager, Config& cfg = config(),
                           std::filesystem::path data_folder = {},
                           std::function<std::uint64_t()> storeSize = nullptr, PortProbe ports = {});
  void execute(Request& request, const ActionArgs& args) override;

  EventManager& eventManager;

 private:
  // Fires the events of the settings that changed, in their fixed order.
  void fire_change_events(const Json& difference);

  Config& config_;
  std::filesystem::path data_folder_;
  std::function<std::uint64_t()> storeSize_;
  PortProbe ports_;
  MqttCredentialFiles mqtt_files_;
};

}  // namespace quillon
