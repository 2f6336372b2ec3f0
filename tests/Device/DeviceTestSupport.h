#pragma once
// Collaborators of a Device in tests: a recording live-value sink, a cloud
// relay link that is told when it connects, a polling clock on virtual time,
// and a Device on an in-process simulated instrument.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "Device/CloudRelayLink.h"
#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/DeviceServices.h"
#include "Device/MeasurementSink.h"
#include "Measurement/Measurement.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/Eventually.h"
#include "support/TestDeviceServices.h"

namespace quillon::test {

// Everything a device hands to the live values, in order, as one timeline:
// "R" a queued record, "G" a gap second, "L" a latest record set, "D" a lost
// notice, and the clock adds "S<seconds>" for each sleep.
class RecordingSink : public MeasurementSink {
 public:
  // Set by a test whose sink parses the records' results itself, as the store does.
  bool parses = false;
  bool parses_records() const override { return parses; }
  void put(std::shared_ptr<Measurement> record) override {
    auto [n, hook] = changes_.quietly([&] {
      records_.push_back(record);
      timeline_.push_back("R");
      return std::pair{static_cast<int>(records_.size()), on_record};
    });
    if (hook) hook(n);
    changes_.notify();
  }
  // Set by a test that takes the rounds' replies as they come, as the store does.
  bool takes_rounds = false;
  void put_round(std::unique_ptr<Measurement::Args> round, std::optional<double> measured_at) override {
    if (!takes_rounds) return MeasurementSink::put_round(std::move(round), measured_at);
    changes_.quietly([&] {
      rounds_.push_back(std::move(round));
      timeline_.push_back("R");
    });
    changes_.notify();
  }
  std::vector<std::unique_ptr<Measurement::Args>> take_rounds() {
    return changes_.quietly([&] { return std::move(rounds_); });
  }
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override {
    changes_.quietly([&] {
      latest_[serial] = std::move(record);
      timeline_.push_back("L");
    });
  }
  void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) override {
    changes_.quietly([&] {
      if (!value) ++gaps_[serial];
      timeline_.push_back("G");
    });
  }
  void disconnected(const std::string& serial) override {
    changes_.update([&] {
      lost_.push_back(serial);
      timeline_.push_back("D");
    });
  }
  void note(const std::string& event) {
    changes_.quietly([&] { timeline_.push_back(event); });
  }

  // Waits until `ready`, which reads the fields directly (the lock is held),
  // holds; `limit` is a safety net only.
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return changes_.wait_for(ready, limit);
  }
  bool wait_records(std::size_t n) {
    return wait_for([&] { return records_.size() >= n; });
  }
  bool wait_records_of(const std::string& serial, std::size_t n) {
    return wait_for([&] {
      return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                    [&](const auto& r) { return r->serial() == serial; })) >= n;
    });
  }
  bool wait_lost() {
    return wait_for([&] { return !lost_.empty(); });
  }
  void poke() { changes_.notify(); }

  std::vector<std::shared_ptr<Measurement>> records() const {
    return changes_.read([&] { return records_; });
  }
  std::shared_ptr<Measurement> latest(const std::string& serial) const {
    return changes_.read([&]() -> std::shared_ptr<Measurement> {
      auto it = latest_.find(serial);
      return it == latest_.end() ? nullptr : it->second;
    });
  }
  int gaps(const std::string& serial) const {
    return changes_.read([&] {
      auto it = gaps_.find(serial);
      return it == gaps_.end() ? 0 : it->second;
    });
  }
  std::vector<std::string> lost() const {
    return changes_.read([&] { return lost_; });
  }
  std::vector<std::string> timeline() const {
    return changes_.read([&] { return timeline_; });
  }

  // Called after each queued record with the count so far (outside the lock).
  std::function<void(int)> on_record;

 private:
  Changes changes_;  // guards the fields below
  std::vector<std::shared_ptr<Measurement>> records_;
  std::vector<std::unique_ptr<Measurement::Args>> rounds_;
  std::map<std::string, std::shared_ptr<Measurement>> latest_;
  std::map<std::string, int> gaps_;
  std::vector<std::string> lost_;
  std::vector<std::string> timeline_;
};

class FakeRelayLink : public CloudRelayLink {
 public:
  void close() override {
    std::lock_guard lock(mutex_);
    ++closes;
  }
  bool isConnected() const override { return connected; }
  std::atomic<bool> connected{false};
  int closes = 0;

 private:
  std::mutex mutex_;
};

// The polling clock of a device's world: sleeps move it at once, each one
// noted on the sink's timeline.
inline std::shared_ptr<FakeClock> polling_clock(RecordingSink* timeline) {
  auto clock = std::make_shared<FakeClock>(1000.0);
  if (timeline) clock->before_sleep = [timeline](double seconds) { timeline->note("S" + std::to_string(seconds)); };
  return clock;
}

// A device's world in one object; `services()` wires it up.
struct DeviceWorld {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  ConnectedDevices registry;
  CaptureLog log;
  std::shared_ptr<FakeClock> clock = polling_clock(sink.get());
  // The protocol's pauses; they take no time.
  std::shared_ptr<FakeClock> protocol_clock = std::make_shared<FakeClock>();
  bool nerida = true;
  // Instruments that dial in together open their relays on their own threads.
  std::mutex relay_mutex;  // guards relays and relay_args while instruments arrive
  std::vector<std::shared_ptr<FakeRelayLink>> relays;
  std::vector<std::string> relay_args;

  DeviceServices services() {
    DeviceServices s = recording_device_services(sink, registry, log, [this] { return nerida; }, protocol_clock);
    s.cloudRelay = [this](std::shared_ptr<connectionHelper>, const std::string& serial, const std::string& type) {
      auto link = std::make_shared<FakeRelayLink>();
      std::lock_guard lock(relay_mutex);
      relays.push_back(link);
      relay_args.push_back(serial + "/" + type);
      return link;
    };
    s.clock = clock;
    return s;
  }
  std::vector<std::chrono::milliseconds> pauses() const { return protocol_clock->pauses(); }
};

// Setup state with the measurement function (M) and state (S) a polling
// round reads, and the same without the state.
inline constexpr const char* kPolledGeneral = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
inline constexpr const char* kGeneralWithoutState = "#1,M3,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";

inline sim::InstrumentConfig instrument_config(const std::string& type = "630", const char* general = kPolledGeneral) {
  sim::InstrumentConfig c;
  c.type = type;
  c.general = general;
  return c;
}

// A registered Device on an in-process simulated instrument, in a world of
// its own; its polling, if started, ends with the fixture.
struct SimDeviceFixture {
  explicit SimDeviceFixture(sim::InstrumentConfig config = instrument_config(), bool connectNerida = true) {
    instrument = std::make_shared<sim::Instrument>(config);
    link = std::make_shared<sim::InProcessLink>(instrument);
    device = std::make_shared<Device>(link, config.type, "1", connectNerida, world.services());
    world.registry.add_device(device);
  }
  ~SimDeviceFixture() {
    if (device) {
      device->disconnected();
      device->join_loop();
    }
  }
  SimDeviceFixture(const SimDeviceFixture&) = delete;
  SimDeviceFixture& operator=(const SimDeviceFixture&) = delete;

  // How often the instrument received `command`.
  long count(const std::string& command) const {
    const auto all = instrument->commands();
    return std::count(all.begin(), all.end(), command);
  }
  // Commands the instrument received from the `from`th on.
  std::vector<std::string> commands_since(std::size_t from) const {
    const auto all = instrument->commands();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }

  DeviceWorld world;
  std::shared_ptr<sim::Instrument> instrument;
  std::shared_ptr<sim::InProcessLink> link;
  std::shared_ptr<Device> device;
};

}  // namespace quillon::test
