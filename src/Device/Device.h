#pragma once
// One connected instrument: its serial, identity record, protocol object and
// logging link, its once-a-second polling thread, its status record, setup
// writing and cloud relay switch. Held by shared_ptr (the registry, requests,
// and the polling thread while it runs a round).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Device/CloudRelayLink.h"
#include "Device/DeviceServices.h"
#include "Device/disConnectable.h"
#include "Device/info/DeviceInfo.h"
#include "Device/links/ConnectionInterface.h"
#include "Device/links/LogEnabler.h"
#include "Device/links/LoggingConnection.h"
#include "Device/protocol/connectionHelper.h"
#include "core/JsonText.h"
#include "core/Mutex.h"

namespace quillon {

// An empty base, kept so code can tell instrument objects apart by kind.
// Once named _Device.
class DeviceBase {};

enum class SetupWriteResult { refused, written, failed };

class Device : public DeviceBase, public disConnectable, public std::enable_shared_from_this<Device> {
 public:
  // Identifies the instrument (its serial) over `connectionInterface`, which
  // the creator keeps and the device never closes. Throws when the serial
  // cannot be read or is not acceptable; no device results then.
  explicit Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type = "",
                  std::string subType = "1", bool connectNerida = false,
                  DeviceServices services = DeviceServices::process());
  ~Device() override;

  // Opens the cloud relay when configured, switches the measurement on and
  // starts polling; once. On failure the device is torn down (and so leaves
  // the registry) and the failure passes on.
  void startLoop();
  // One polling round: spectrum, results, averaged results, setup state and
  // rolling times into one record for the live values.
  void Device_loop_step();
  // One round whose record stands for `measured_at` on the history's clock.
  void Device_loop_step(std::optional<double> measured_at);

  Json get_device_status();
  // Throws std::out_of_range for a setup shorter than 66 bytes.
  bool checkSetupCompatibility(const std::string& setupBytes);
  // Stops the measurement and writes the setup; the measurement stays stopped.
  SetupWriteResult writeSetup(const std::string& setupBytes, bool overWrite);

  void connectNerida();
  void disconnectNerida();

  // The teardown: once, from any thread, never joining the polling thread.
  void disconnected() override;
  // Runs `callback` once the teardown has begun, at once when it has already:
  // work elsewhere that serves this instrument ends with it.
  void when_lost(std::function<void()> callback);

  bool equals(const disConnectable& other) const override;
  bool matches_serial(std::string_view serial) const override { return serial == serial_; }
  bool operator==(const Device& other) const { return serial_ == other.serial_; }
  bool operator==(std::string_view serial) const { return serial == serial_; }
  // The serial read as a decimal whole number; a serial that is none equals no number.
  bool operator==(long long serial) const;

  // "type: <type code> serial: <serial>".
  std::string to_string() const;

  const std::string& serial() const { return serial_; }
  const std::string& type() const { return type_; }
  const std::string& subtype() const { return subtype_; }
  const DeviceInfo& info() const { return info_; }
  const std::shared_ptr<connectionHelper>& connection() const { return connection_; }
  const std::shared_ptr<LoggingConnection>& connectionInterface() const { return connectionInterface_; }
  std::shared_ptr<CloudRelayLink> neridaConnection() const;
  bool shouldConnectNerida() const { return shouldConnectNerida_; }
  bool loopStarted() const { return loopStarted_.load(); }
  long long memorySize() const { return memorySize_.load(); }
  std::string firmware() const;
  std::string deviceName() const;
  // True once the polling thread has ended its loop.
  bool loopStopped() const { return loopStopped_.load(); }
  // Waits until the polling thread has ended its loop (after the teardown);
  // returns at once when polling never started or on the polling thread itself.
  void join_loop();

  // A serial becomes a key, a folder name and a log prefix: letters and
  // digits only, 1 to 32 of them.
  static bool serial_acceptable(std::string_view serial);

 private:
  static void Device_Default_Loop(std::weak_ptr<Device> weak, std::string serial, DeviceServices services);
  void identify();
  bool destroy_requested();
  // Sleeps on the device's own condition variable; the teardown wakes it.
  void sleep(double seconds);
  LoggerClass& log() const { return *services_.log; }
  // Logs an instrument number that cannot be used, once per item.
  void failed_item_once(const std::string& item, const std::string& value);

  DeviceServices services_;
  std::shared_ptr<ConnectionInterface> raw_;
  std::shared_ptr<connectionHelper> connection_;
  std::shared_ptr<MeasurementSink> q_;
  std::atomic<long long> memorySize_{0};
  // A leaf: nothing is taken while it is held.
  mutable Mutex facts_mutex_;
  std::string firmware_ QUILLON_GUARDED_BY(facts_mutex_);
  std::string deviceName_ QUILLON_GUARDED_BY(facts_mutex_);
  std::set<std::string> failedItems_ QUILLON_GUARDED_BY(facts_mutex_);
  std::string type_;
  std::string serial_;
  std::string subtype_;
  DeviceInfo info_;
  // What its last record shares with the next; used by whichever thread
  // makes its records.
  std::shared_ptr<RecordMemo> recordMemo_ = std::make_shared<RecordMemo>();
  std::shared_ptr<LogEnabler> logSwitch_;
  std::shared_ptr<LoggingConnection> connectionInterface_;

  // Guards the cloud relay field; connect and disconnect run one at a time.
  // Only the relay link's own locks are taken while it is held.
  mutable Mutex nerida_mutex_;
  std::shared_ptr<CloudRelayLink> neridaConnection_ QUILLON_GUARDED_BY(nerida_mutex_);
  bool shouldConnectNerida_;
  std::atomic<bool> loopStarted_{false};

  // A leaf. The teardown request; loopStopped_ is stored under it too, so a
  // waiter on destroy_cv_ cannot miss it.
  Mutex destroy_mutex_;
  std::condition_variable destroy_cv_;
  bool destroyEvent_ QUILLON_GUARDED_BY(destroy_mutex_) = false;
  std::vector<std::function<void()>> whenLost_ QUILLON_GUARDED_BY(destroy_mutex_);
  std::thread loopThread_;
  std::atomic<bool> loopStopped_{false};
};

std::ostream& operator<<(std::ostream& out, const Device& device);

}  // namespace quillon
