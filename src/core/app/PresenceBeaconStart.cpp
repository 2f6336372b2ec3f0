#include "core/app/PresenceBeaconStart.h"

#include "UserInterface/WebSocketServer.h"
#include "core/FinishProgramManager.h"
#include "core/Logger.h"
#include "core/app/Manager.h"
#include "host/HostIdentity.h"
#include "links/AddressBroadcaster.h"

namespace quillon {

std::optional<std::string> beacon_serial(const std::string& unit_serial,
                                         const std::function<std::string()>& read_device_id, LoggerClass& log) {
  if (!unit_serial.empty()) {
    log.info("general", "Using QG500 serial for broadcast: " + unit_serial);
    return unit_serial;
  }
  try {
    std::string id = read_device_id();
    // A host without a readable serial gets the digest of the empty text,
    // the same on every such host: it must not become a shared serial.
    if (id.empty() || id == HostIdentity::hashDeviceID("")) throw std::runtime_error("no hardware serial could be read");
    log.info("general", "Using device ID for broadcast: " + id);
    return id;
  } catch (const std::exception& e) {
    log.warning("Could not get device ID: " + std::string(e.what()));
    return std::nullopt;
  }
}

std::shared_ptr<AddressBroadcaster> start_presence_beacon(const Manager& manager, std::optional<std::string> serial,
                                                          const std::string& version, FinishProgramManager& finish,
                                                          const std::string& loopback_target, LoggerClass& log) {
  BeaconSettings settings;
  settings.port = manager.tcp_port;
  settings.broadcast_port = 37020;
  settings.broadcast_interval = std::chrono::seconds(5);
  settings.web_ui_address = manager.webUiAddress;
  settings.serial = std::move(serial);
  if (manager.ws) settings.websocket_port = manager.ws->port();
  settings.version = version;
  if (!loopback_target.empty()) {
    if (auto target = loopback_beacon_target(loopback_target)) {
      settings.interfaces = [entry = target->first] { return std::vector<InterfaceEntry>{entry}; };
      settings.broadcast_port = target->second;
    } else {
      log.warning("Ignoring the beacon target " + loopback_target + ": only a loopback address and port are taken");
    }
  }
  auto broadcaster = AddressBroadcaster::create(std::move(settings));
  broadcaster->start();
  finish.addFinishCallback([broadcaster] { broadcaster->stop(); });
  return broadcaster;
}

}  // namespace quillon
