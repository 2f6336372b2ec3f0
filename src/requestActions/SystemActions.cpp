/*
 * Builds the configuration actions on one shared Config and appends them to the caller's table,
 * with the Wi-Fi pair depending on a build parameter.
 */
#include "requestActions/SystemActions.h"

#include "requestActions/ConfigActions.h"

namespace quillon {

void add_system_actions(std::vector<ActionPtr>& table, const SystemActionServices& services) {
  table.push_back(std::make_shared<getConfigAction>(services.config));
  // The data folder and current size come from the same DAV services that "setDavConfig" receives
  // below.
  table.push_back(std::make_shared<setConfigAction>(services.eventManager, services.config, services.dav.dataFolder,
                                                    services.dav.currentSize, services.ports));
  table.push_back(std::make_shared<setDavConfigAction>(services.dav, services.config));
  if (!services.alwaysToken) {
    table.push_back(std::make_shared<setWifiAction>(services.wifi));
    table.push_back(std::make_shared<getWifiAction>(services.wifi));
  }
}

}  // namespace quillon
