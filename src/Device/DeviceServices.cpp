/*
 * Holds the process-wide defaults in function-local statics and fills the null fields of a
 * DeviceServices from them. One mutex guards the stored services, another the default sink and
 * relay factory. What is stored may keep its nulls: they are replaced only in the copy that
 * resolved() returns, so a default installed later still reaches whoever resolves afterwards.
 */
#include "Device/DeviceServices.h"

#include <mutex>
#include <thread>

#include "core/Config.h"
#include "core/JsonText.h"

namespace quillon {
namespace {

// A function-local static is built on first use and under the language's own lock, so start-up
// code in other places can call in early.
std::mutex& process_mutex() {
  static std::mutex m;
  return m;
}

DeviceServices& process_slot() {
  static DeviceServices services;
  return services;
}

std::mutex& defaults_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<MeasurementSink>& sink_slot() {
  static std::shared_ptr<MeasurementSink> sink = std::make_shared<StandInMeasurementSink>();
  return sink;
}

CloudRelayFactory& relay_slot() {
  static CloudRelayFactory factory;
  return factory;
}

}  // namespace

std::shared_ptr<MeasurementSink> default_measurement_sink() {
  std::lock_guard lock(defaults_mutex());
  return sink_slot();
}

void set_default_measurement_sink(std::shared_ptr<MeasurementSink> sink) {
  std::lock_guard lock(defaults_mutex());
  sink_slot() = sink ? std::move(sink) : std::make_shared<StandInMeasurementSink>();
}

CloudRelayFactory default_cloud_relay_factory() {
  {
    std::lock_guard lock(defaults_mutex());
    if (relay_slot()) return relay_slot();
  }
  return [](std::shared_ptr<connectionHelper>, const std::string&, const std::string&) {
    return std::make_shared<StandInCloudRelayLink>();
  };
}

void set_default_cloud_relay_factory(CloudRelayFactory factory) {
  std::lock_guard lock(defaults_mutex());
  relay_slot() = std::move(factory);
}

DeviceServices DeviceServices::resolved() const {
  DeviceServices out = *this;
  if (!out.sink) out.sink = default_measurement_sink();
  if (!out.registry) out.registry = &ConnectedDevices::instance();
  // Read anew on each call, so a changed setting counts from the next call on.
  if (!out.neridaEnabled) out.neridaEnabled = [] { return json_truthy(config().get("nerida")); };
  if (!out.cloudRelay) out.cloudRelay = default_cloud_relay_factory();
  if (!out.clock) out.clock = host_clock();
  if (!out.log) out.log = &logger();
  // Must follow the line that fills out.log, whose value it takes over.
  if (!out.protocol.log) out.protocol.log = out.log;
  if (!out.protocol.clock) out.protocol.clock = host_clock();
  return out;
}

DeviceServices DeviceServices::process() {
  std::lock_guard lock(process_mutex());
  return process_slot();
}

void DeviceServices::set_process(DeviceServices services) {
  std::lock_guard lock(process_mutex());
  process_slot() = std::move(services);
}

}  // namespace quillon
