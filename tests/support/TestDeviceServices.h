#pragma once
// The collaborators every test Device gets: the test's sink, registry and
// log, a cloud relay switch, and protocol pauses recorded instead of slept.
// Header only: include it from tests that link the device library.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/DeviceServices.h"
#include "Device/MeasurementSink.h"
#include "core/Logger.h"

namespace quillon::test {

// Each protocol pause is appended to `pauses` under `pausesMutex`.
inline DeviceServices recording_device_services(std::shared_ptr<MeasurementSink> sink, ConnectedDevices& registry,
                                                LoggerClass& log, std::function<bool()> neridaEnabled,
                                                std::vector<std::chrono::milliseconds>& pauses,
                                                std::mutex& pausesMutex) {
  DeviceServices s;
  s.sink = std::move(sink);
  s.registry = &registry;
  s.neridaEnabled = std::move(neridaEnabled);
  s.log = &log;
  s.protocol.log = &log;
  s.protocol.sleeper = [&pauses, &pausesMutex](std::chrono::milliseconds d) {
    std::lock_guard lock(pausesMutex);
    pauses.push_back(d);
  };
  return s;
}

}  // namespace quillon::test
