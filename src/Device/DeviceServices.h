#pragma once
// What a Device reaches beyond its own link: the live-value store, the
// registry, the cloud relay, the nerida setting, clocks and periods. The
// composition root sets the process defaults once at start; tests build
// their own.
#include <chrono>
#include <functional>
#include <memory>

#include "Device/CloudRelayLink.h"
#include "Device/ConnectedDevices.h"
#include "Device/MeasurementSink.h"
#include "core/Clock.h"
#include "Device/protocol/connectionHelper.h"
#include "core/Logger.h"

namespace quillon {

struct DeviceServices {
  std::shared_ptr<MeasurementSink> sink;  // null: default_measurement_sink()
  ConnectedDevices* registry = nullptr;   // null: the process registry
  // Whether the cloud relay setting is on; null: the "nerida" setting of the configuration.
  std::function<bool()> neridaEnabled;
  CloudRelayFactory cloudRelay;           // null: default_cloud_relay_factory()
  std::shared_ptr<Clock> clock;           // polling waits; null: the host clock
  LoggerClass* log = nullptr;             // null: the process logger
  // Handed to every protocol object (pauses, vibration letters, folder tree).
  ProtocolOptions protocol;

  double interval = 1.0;        // seconds per polling round
  double maxRetryDelay = 30.0;  // longest back-off pause, seconds
  // Identification gives up after this many failed serial queries.
  int identifyAttempts = 10;
  std::chrono::milliseconds identifyPause{1000};
  // Between stopping the measurement and writing a setup.
  std::chrono::milliseconds setupPause{2000};

  // The same with every null replaced by its default.
  DeviceServices resolved() const;

  // The process defaults new devices take.
  static DeviceServices process();
  static void set_process(DeviceServices services);
};

}  // namespace quillon
