#pragma once
// The system and configuration actions of the dispatcher's built-in table.
#include <vector>

#include "UserInterface/Action.h"
#include "core/Config.h"
#include "core/EventManager.h"
#include "core/ListeningPortCheck.h"
#include "requestActions/WifiActions.h"
#include "requestActions/setDavConfig.h"

namespace quillon {

struct SystemActionServices {
  SystemActionServices(EventManager& em, Config& cfg) : eventManager(em), config(cfg) {}
  EventManager& eventManager;
  Config& config;
  DavSettingsServices dav;
  // The build parameter, read at every table build: while on, the Wi-Fi
  // actions are left out.
  bool alwaysToken = true;
  WifiTools wifi;
  // Why a server could not listen on a port "setConfig" would save; a test
  // bind when not given.
  PortProbe ports;
};

// Appends "getConfig", "setConfig", "setDavConfig" and, while `alwaysToken`
// is off, "setWifi" then "getWifi", after what `table` already holds.
void add_system_actions(std::vector<ActionPtr>& table, const SystemActionServices& services);

}  // namespace quillon
