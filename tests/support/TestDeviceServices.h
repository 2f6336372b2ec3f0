#pragma once
// The collaborators every test Device gets: the test's sink, registry and
// log, a cloud relay switch, and the protocol's pauses on a fake clock that
// records them instead of sleeping.
// Header only: include it from tests that link the device library.
#include <functional>
#include <memory>

#include "Device/ConnectedDevices.h"
#include "Device/DeviceServices.h"
#include "Device/MeasurementSink.h"
#include "core/Clock.h"
#include "core/Logger.h"

namespace quillon::test {

inline DeviceServices recording_device_services(std::shared_ptr<MeasurementSink> sink, ConnectedDevices& registry,
                                                LoggerClass& log, std::function<bool()> neridaEnabled,
                                                std::shared_ptr<Clock> protocolClock) {
  DeviceServices s;
  s.sink = std::move(sink);
  s.registry = &registry;
  s.neridaEnabled = std::move(neridaEnabled);
  s.log = &log;
  s.protocol.log = &log;
  s.protocol.clock = std::move(protocolClock);
  return s;
}

}  // namespace quillon::test
