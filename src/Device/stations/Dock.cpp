/*
 * Turns the station's listing reply into added and dropped devices, one pass at a time on a
 * polling thread. A pass parses the reply into serials, builds devices for those not yet
 * registered, then removes the ones no longer listed. Errors are logged inside the pass and
 * polling goes on, while a lost station link sets the stop flag. The device list is guarded by
 * devices_mutex_, which is not held while handlers run.
 */
#include "Device/stations/Dock.h"

#include <algorithm>

#include "Device/exceptions.h"
#include "core/ThreadJoin.h"
#include "core/Utf8.h"

namespace quillon {

namespace {

std::string station_serial(ConnectionInterface& link, LoggerClass& log) {
  try {
    const std::string reply = link.read_singleStr("#1,N?;");
    // Drops the four leading characters and the closing one: "#1,N123;" has 8 characters, so 3 are
    // taken from position 4, giving "123". A shorter reply is returned whole.
    if (reply.size() >= 6) return reply.substr(4, reply.size() - 5);
    return reply;
  } catch (const std::exception& e) {
    log.error("getting dock serial", e);
    return "-1";
  }
}

}  // namespace

Dock::Dock(std::shared_ptr<ConnectionInterface> link, double period_, DockSettings settings)
    : period(period_), settings_(std::move(settings)) {
  if (!link) throw std::invalid_argument("a docking station needs a link");
  // Asked on the bare link before it is moved, because the logging wrapper is named after the
  // serial.
  dockSerial_ = station_serial(*link, log());
  inter = std::make_shared<LoggingConnection>(std::move(link), dockSerial_, "Dock", nullptr, 500, settings_.log);
  if (!settings_.link.log) settings_.link.log = settings_.log;
}

Dock::~Dock() {
  {
    std::lock_guard lock(wait_mutex_);
    destroying_ = true;
  }
  wake_.notify_all();
  join_unless_self(t_);
}

void Dock::startPeriodicDock() {
  // A finished thread stays joinable until joined, so a station whose polling has stopped is not
  // started again.
  if (t_.joinable()) return;
  t_ = std::thread([this] { _periodicDockCheck(); });
}

std::vector<std::string> Dock::docked_serials(const std::string& reply) {
  std::vector<std::string> out;
  if (reply.size() < 7) return out;
  // Cuts the six-character prefix and the closing character: "#7,UL,12,0,34;" leaves "12,0,34",
  // which yields "12" and "34".
  const std::string list = reply.substr(6, reply.size() - 7);
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (entry != "0" && !entry.empty()) out.push_back(std::move(entry));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void Dock::poll_once() {
  try {
    const std::string reply = inter->read_single("#@0,7,UL;");
    if (!is_valid_utf8(reply)) throw std::runtime_error("listing reply is not valid UTF-8");
    // Any other reply says nothing about what is docked; reading it as an empty list would remove
    // every device.
    if (reply.rfind("#7,UL", 0) == 0) {
      const auto serials = docked_serials(reply);
      checkForNew(serials);
      checkForRemove(serials);
    } else {
      inter->clear_queue();
    }
  } catch (const Disconnected&) {
    disconnected();
  } catch (const std::exception& e) {
    log().error("Dock periodic", e);
  } catch (...) {
    log().error("Dock periodic", "unknown error");
  }
}

void Dock::_periodicDockCheck() {
  while (!stopDockEvent_.load()) {
    poll_once();
    std::unique_lock lock(wait_mutex_);
    // destroying_ changes under wait_mutex_, so the wake-up cannot slip in between this test and
    // the sleep.
    if (wake_.wait_for(lock, std::chrono::duration<double>(period), [this] { return destroying_; })) break;
  }
  log().warning("periodic dock check stopped");
  ended_.store(true);
}

void Dock::checkForNew(const std::vector<std::string>& serials) {
  for (const auto& serial : serials) {
    if (registry().contains(std::string_view(serial))) continue;
    log().info("general", "new docked serial");
    try {
      auto link = std::make_shared<dockedConnection>(inter, serial, settings_.link);
      const std::string type = _get_type(*link, settings_.querySleep);
      const std::string subtype = _get_subtype(*link, settings_.querySleep);
      log().info("connection", "Docked device type " + type + " subtype " + subtype);
      auto device = std::make_shared<Device>(link, type, subtype, true, settings_.deviceServices);
      if (newDevicehandler) newDevicehandler(device);
      // Locked only after the handler has returned, so the handler may call dockedDevices(). If it
      // throws, the device stays off the list.
      std::lock_guard lock(devices_mutex_);
      dockedDevices_.push_back(std::move(device));
    } catch (const Disconnected& e) {
      // Caught here, so one lost instrument does not reach poll_once() and stop the whole station.
      log().error("Creating docked device with serial " + serial + " failed", "instrument gone");
    } catch (const std::exception& e) {
      log().error("Creating docked device with serial " + serial + " failed", e);
    }
  }
}

void Dock::checkForRemove(const std::vector<std::string>& serials) {
  log().info("general", "dock checking for remove");
  // Walks a copy, so the erase below cannot upset the loop.
  for (const auto& device : dockedDevices()) {
    const bool missing = std::find(serials.begin(), serials.end(), device->serial()) == serials.end();
    log().info("general", "dock checking for remove", device->serial());
    std::string listed = "[";
    for (std::size_t i = 0; i < serials.size(); ++i) listed += (i ? ", '" : "'") + serials[i] + "'";
    listed += "]";
    log().info("general", listed);
    log().info("general", missing);
    if (!missing) continue;
    log().info("connection", "Docked device remove " + device->serial());
    if (removedDeviceHandler) removedDeviceHandler(device);
    std::lock_guard lock(devices_mutex_);
    auto found = std::find(dockedDevices_.begin(), dockedDevices_.end(), device);
    if (found != dockedDevices_.end()) dockedDevices_.erase(found);
  }
}

void Dock::disconnected() {
  stopDockEvent_.store(true);
  // The devices are told but stay on the list, and removedDeviceHandler is not called.
  for (const auto& device : dockedDevices()) device->disconnected();
  log().info("connection", "Dock disconnected");
}

std::vector<std::shared_ptr<Device>> Dock::dockedDevices() const {
  std::lock_guard lock(devices_mutex_);
  return dockedDevices_;
}

}  // namespace quillon
