#pragma once
// A gateway in miniature for action tests: simulated instruments on
// in-process links as real Devices in a registry of their own, a real
// live-value store in a temp folder on a manual clock, the part-size
// chooser, a token store and the dispatcher with the device actions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Device/ConnectedDevices.h"
#include "Device/Device.h"
#include "Device/MeasurementSink.h"
#include "Device/stations/Meteo.h"
#include "Measurement/HistorySettings.h"
#include "Measurement/LastValueContainer.h"
#include "Measurement/Measurement.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/RequestSettings.h"
#include "UserInterface/TokenManager.h"
#include "core/ReplyText.h"
#include "files/DownloadStepCalculator.h"
#include "requestActions/DeviceActions.h"
#include "sim/InProcessLink.h"
#include "sim/Instrument.h"
#include "sim/WeatherStation.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TestDeviceServices.h"
#include "support/TestSupport.h"

namespace quillon::test {

// Hands every record straight to the store, stamped by the world's clock,
// so a test knows the latest record is there once a round has returned.
class DirectSink : public MeasurementSink {
 public:
  DirectSink(LastValueContainer& store, std::function<double()> clock) : store_(store), clock_(std::move(clock)) {}
  void put(std::shared_ptr<Measurement> record) override {
    store_.set(record->serial(), record);
    store_.putBuffer(record, record->serial(), clock_());
    notify();
  }
  void set_latest(const std::string& serial, std::shared_ptr<Measurement> record) override {
    store_.set(serial, std::move(record));
    notify();
  }
  void putBuffer(std::shared_ptr<Measurement> value, const std::string& serial) override {
    store_.putBuffer(std::move(value), serial, clock_());
  }
  void disconnected(const std::string& serial) override { store_.disconnected(serial); }

  // Waits (a safety net of 20 s only) until the store has a record for `serial`.
  bool wait_latest(const std::string& serial) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      try {
        return store_.get(serial) != nullptr;
      } catch (const std::out_of_range&) {
        return false;
      }
    });
  }

 private:
  void notify() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
  LastValueContainer& store_;
  std::function<double()> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// The simulator's link with a switch that makes writes of one command
// fail the way a broken line does, without the instrument being lost.
class FlakyLink : public ConnectionInterface {
 public:
  explicit FlakyLink(std::shared_ptr<sim::InProcessLink> inner) : inner_(std::move(inner)) {}
  void write(std::string_view command, int timeout, bool add_to_Log = true) override {
    {
      std::lock_guard lock(mutex_);
      if (!failPrefix_.empty() && command.substr(0, failPrefix_.size()) == failPrefix_) {
        throw std::runtime_error("write failed");
      }
    }
    inner_->write(command, timeout, add_to_Log);
  }
  std::string read(int timeout) override { return inner_->read(timeout); }
  void begin_transaction() override { inner_->begin_transaction(); }
  void end_transaction() override { inner_->end_transaction(); }
  void clear_queue() override { inner_->clear_queue(); }
  void fail_writes_of(std::string prefix) {
    std::lock_guard lock(mutex_);
    failPrefix_ = std::move(prefix);
  }

 private:
  std::shared_ptr<sim::InProcessLink> inner_;
  std::mutex mutex_;
  std::string failPrefix_;
};

struct ActionWorld {
  // `adjust` changes the store's settings before it is made.
  explicit ActionWorld(const std::function<void(LastValueSettings&)>& adjust = {})
      : store(adjusted(quiet_settings(dir.path(), clock.handle(), log), adjust)),
        sink(std::make_shared<DirectSink>(store, clock.wall_fn())),
        dsc(std::make_shared<DownloadStepCalculator>(32768, clock.handle())) {
    set_request_logger(&log);
    set_request_setting_reader([this](const std::string& key, const Json& fallback) {
      if (key == "echo") return Json(false);
      if (key == "disabledExternalLogin") return Json(disabledExternalLogin.load());
      return fallback;
    });
    dispatcher = std::make_unique<InterpretInterface>(
        [this] { return device_and_measurement_actions(dsc, services()); }, &tokens);
  }
  ~ActionWorld() {
    for (auto& d : devices) d->disconnected();
    for (auto& m : weather) m->disconnected();
    set_request_logger(nullptr);
    set_request_setting_reader({});
    store.stop();
  }

  static LastValueSettings adjusted(LastValueSettings s, const std::function<void(LastValueSettings&)>& adjust) {
    if (adjust) adjust(s);
    return s;
  }

  DeviceActionServices services() {
    DeviceActionServices s;
    s.registry = &registry;
    s.history = &store;
    s.log = &log;
    return s;
  }

  DeviceServices device_services() {
    return recording_device_services(sink, registry, log, [] { return false; }, protocol_clock);
  }

  // A simulated instrument as a registered Device (not polling by itself).
  std::shared_ptr<Device> add(sim::InstrumentConfig config) {
    auto instrument = std::make_shared<sim::Instrument>(config);
    auto link = std::make_shared<FlakyLink>(std::make_shared<sim::InProcessLink>(instrument));
    auto device = std::make_shared<Device>(link, config.type, config.subtype, false, device_services());
    registry.add_device(device);
    instruments.push_back(instrument);
    links.push_back(link);
    devices.push_back(device);
    return device;
  }
  static sim::InstrumentConfig config(const std::string& type, const std::string& serial) {
    sim::InstrumentConfig c;
    c.type = type;
    c.serial = serial;
    c.general = "#1,M3,S1,F2:1,F3:2,F1:3,C1:1,C2:2,C0:3,L0,D1s,f2,Xa1;";
    // Band counts the spectrum labels know: 1/3 octave for sound, three
    // axes of 36 bands for the 410, three of 16 for the 740.
    const int bands = type == "410" ? 108 : type == "740" ? 48 : 31;
    c.spectrum.clear();
    for (int i = 0; i < bands; ++i) c.spectrum.push_back(static_cast<std::int16_t>(3000 + 25 * i));
    return c;
  }
  sim::Instrument& instrument(std::size_t i) { return *instruments.at(i); }

  // The weather station on a pseudo-terminal, registered, with one report in the live values.
  std::shared_ptr<Meteo> add_weather(sim::WeatherStation& station) {
    MeteoSettings m;
    m.findPort = [path = station.path()] { return std::optional<std::string>(path); };
    m.sink = sink;
    m.logFile = (dir.path() / "meteo.rzn").string();
    m.readTimeout = std::chrono::milliseconds(100);
    m.errorPause = std::chrono::milliseconds(10);
    m.log = &log;
    auto meteo = std::make_shared<Meteo>(m);
    registry.add_device(meteo);
    weather.push_back(meteo);
    // A report sent before the reader opened the port is lost, as on a real
    // line: the station reports again until one arrives.
    int asked = 0;
    const bool reported = test::eventually([&] {
      if (asked++ % 100 == 0) station.send_report({"90", "1.25", "1013.4", "45", "21.3", "-3.2", "12.34", "0", "N", "0", "0"});
      try {
        auto record = store.get(meteo->serial());
        return record && record->values().count(1) && !record->values().at(1).empty();
      } catch (const std::out_of_range&) {
        return false;
      }
    });
    EXPECT_TRUE(reported) << "the weather station's report never reached the live values";
    return meteo;
  }

  // One polling round of a device, then a second passes.
  void poll(Device& device, int rounds = 1) {
    for (int i = 0; i < rounds; ++i) {
      device.Device_loop_step();
      clock.advance(1.0);
    }
  }

  // The reply of one command through the dispatcher.
  Json run(const Json& command, const std::string& ip = "127.0.0.1") {
    Request request(command, ip);
    dispatcher->interpret_Request(request);
    return expanded_json(request.response_);
  }
  Json run(const char* text, const std::string& ip = "127.0.0.1") { return run(Json::parse(text), ip); }

  std::vector<std::chrono::milliseconds> taken_pauses() { return protocol_clock->pauses(); }

  TempDir dir;
  CaptureLog log;
  FakeClock clock{1'700'000'000.0};
  std::atomic<bool> disabledExternalLogin{false};
  LastValueContainer store;
  ConnectedDevices registry;
  std::shared_ptr<DirectSink> sink;
  std::shared_ptr<DownloadStepCalculator> dsc;
  TokenManager tokens;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::vector<std::shared_ptr<sim::Instrument>> instruments;
  std::vector<std::shared_ptr<FlakyLink>> links;
  std::vector<std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Meteo>> weather;
  // The protocol's pauses; they take no time.
  std::shared_ptr<FakeClock> protocol_clock = std::make_shared<FakeClock>();
};

// The names of the "results" maps of one reply entry.
inline std::vector<std::string> result_names(const Json& entry) {
  std::vector<std::string> out;
  for (const auto& r : entry.at("results")) out.push_back(r.at("name").get<std::string>());
  return out;
}

inline std::vector<std::string> serials_of(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply.at("Response")) out.push_back(e.at("serial").get<std::string>());
  return out;
}

}  // namespace quillon::test
