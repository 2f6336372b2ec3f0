#pragma once
// The entry point's beacon steps: the serial the beacon announces, then the
// beacon built from the ports and addresses the Manager chose, started, and
// stopped by the exit sequence.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

class AddressBroadcaster;
class FinishProgramManager;
class LoggerClass;
class Manager;

// The unit's serial when set, else the host identifier; none when reading it fails (logged).
std::optional<std::string> beacon_serial(const std::string& unit_serial,
                                         const std::function<std::string()>& read_device_id, LoggerClass& log);

// `loopback_target` ("127.0.0.1:port", from the environment) sends every
// datagram there instead of to the interfaces; empty: the interfaces.
std::shared_ptr<AddressBroadcaster> start_presence_beacon(const Manager& manager, std::optional<std::string> serial,
                                                          const std::string& version, FinishProgramManager& finish,
                                                          const std::string& loopback_target, LoggerClass& log);

}  // namespace quillon
