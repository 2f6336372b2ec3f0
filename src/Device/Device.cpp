#include "Device/Device.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "Device/exceptions.h"
#include "Device/protocol/connectionFactory.h"
#include "Measurement/Measurement.h"
#include "core/Numbers.h"
#include "core/ThreadJoin.h"

namespace quillon {
namespace {

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Python-style whole number: blanks around and single underscores allowed.
std::optional<long long> whole_number(const std::string& text) {
  const auto value = parse_int(text, 10, NumberSyntax{.allow_blanks = true, .allow_underscores = true,
                                                      .allow_non_finite = false});
  if (!value) return std::nullopt;
  return static_cast<long long>(*value);
}

// Cloud relay is not served for these types.
const std::array<const char*, 4> kRefusedNeridaTypes{"520", "740", "650", "745"};

// The history's clock at the monotonic moment `at`: read between two monotonic
// readings close together, so a thread pre-empted between the reads does not
// move the stamp by the time it waited. None when the sink keeps no history.
std::optional<double> history_time_at(MeasurementSink& sink, Clock& clock, double at) {
  constexpr double kCloseReads = 1e-4;  // seconds
  constexpr int kTries = 3;
  std::optional<double> stamp;
  for (int i = 0; i < kTries; ++i) {
    const double before = clock.steady();
    stamp = sink.history_now();
    const double after = clock.steady();
    if (!stamp) return std::nullopt;
    *stamp -= (before + after) / 2 - at;
    if (after - before <= kCloseReads) break;
  }
  return stamp;
}

}  // namespace

Device::Device(std::shared_ptr<ConnectionInterface> connectionInterface, std::string type, std::string subType,
               bool connectNerida, DeviceServices services)
    : services_(services.resolved()),
      raw_(std::move(connectionInterface)),
      type_(std::move(type)),
      subtype_(std::move(subType)),
      shouldConnectNerida_(connectNerida) {
  if (!raw_) throw std::invalid_argument("a device needs a link");
  if (!(services_.interval > 0)) services_.interval = 1.0;
  connection_ = connectionFactory().getDefaultConnection(
      std::make_shared<LoggingConnection>(raw_, "unknown", "unknown", nullptr, 500, services_.log),
      services_.protocol);
  q_ = services_.sink;
  identify();
  logSwitch_ = std::make_shared<LogEnabler>();
  info_ = DeviceInfo(serial_, type_, "", "", "", subtype_);
  connectionInterface_ = std::make_shared<LoggingConnection>(raw_, serial_, type_, logSwitch_, 500, services_.log);
  q_->set_latest(serial_, std::make_shared<Measurement>(Measurement::Args{.deviceInfo = info_, .disconnected = false}));
  connection_ = connectionFactory().createConnection(type_, connectionInterface_, logSwitch_, services_.protocol);
  log().info("general", "Device " + serial_ + " initialized");
}

Device::~Device() {
  {
    MutexLock lock(destroy_mutex_);
    destroyEvent_ = true;
  }
  destroy_cv_.notify_all();
  join_unless_self(loopThread_);  // the last holder may be the polling thread itself
}

bool Device::serial_acceptable(std::string_view serial) {
  if (serial.empty() || serial.size() > 32) return false;
  return std::all_of(serial.begin(), serial.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

void Device::identify() {
  const int attempts = std::max(1, services_.identifyAttempts);
  for (int attempt = 1;; ++attempt) {
    std::optional<std::string> answer;
    try {
      answer = connection_->get_serial();
    } catch (const std::exception& e) {
      log().error("Error initializing device " + serial_ + " of type " + type_ + ": " + e.what());
    }
    if (answer && !answer->empty()) {
      if (!serial_acceptable(*answer)) {
        log().error("Refusing instrument of type " + escaped_text(type_) + ": serial number " +
                    quoted_bytes(*answer) + " is not letters and digits (1 to 32)");
        throw std::runtime_error("serial number not acceptable");
      }
      serial_ = *answer;
      return;
    }
    if (attempt >= attempts) {
      throw std::runtime_error("no serial number from instrument of type " + type_ + " after " +
                               std::to_string(attempts) + " attempts");
    }
    services_.protocol.clock->sleep(services_.identifyPause);
  }
}

bool Device::equals(const disConnectable& other) const {
  auto* device = dynamic_cast<const Device*>(&other);
  return device != nullptr && device->serial_ == serial_;
}

bool Device::operator==(long long serial) const {
  const auto value = parse_int(serial_, 10, NumberSyntax{.allow_blanks = false, .allow_underscores = false,
                                                         .allow_non_finite = false});
  return value && *value == serial;
}

std::string Device::to_string() const { return "type: " + type_ + " serial: " + serial_; }

std::ostream& operator<<(std::ostream& out, const Device& device) { return out << device.to_string(); }

std::shared_ptr<CloudRelayLink> Device::neridaConnection() const {
  MutexLock lock(nerida_mutex_);
  return neridaConnection_;
}

std::string Device::firmware() const {
  MutexLock lock(facts_mutex_);
  return firmware_;
}

std::string Device::deviceName() const {
  MutexLock lock(facts_mutex_);
  return deviceName_;
}

// ---- teardown ----

void Device::disconnected() {
  if (!claim_teardown()) return;
  log().warning(to_string(), " Device object is beeing destroyed");
  q_->set_latest(serial_, std::make_shared<Measurement>(Measurement::Args{.deviceInfo = info_, .disconnected = true}));
  q_->disconnected(serial_);
  std::vector<std::function<void()>> whenLost;
  {
    MutexLock lock(destroy_mutex_);
    destroyEvent_ = true;
    whenLost.swap(whenLost_);
  }
  destroy_cv_.notify_all();
  for (auto& callback : whenLost) {
    try {
      callback();
    } catch (const std::exception& e) {
      log().error("Error ending the work of " + to_string() + ": " + e.what());
    }
  }
  {
    MutexLock lock(nerida_mutex_);
    if (neridaConnection_) neridaConnection_->close();
  }
  services_.registry->remove_device(*this);
}

void Device::when_lost(std::function<void()> callback) {
  if (!callback) return;
  {
    MutexLock lock(destroy_mutex_);
    if (!destroyEvent_) {
      whenLost_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

bool Device::destroy_requested() {
  MutexLock lock(destroy_mutex_);
  return destroyEvent_;
}

void Device::sleep(double seconds) {
  MutexLock lock(destroy_mutex_);
  if (destroyEvent_) return;
  services_.clock->wait(lock.native(), destroy_cv_, seconds, [this] {
    destroy_mutex_.assert_held();
    return destroyEvent_;
  });
}

// ---- polling ----

void Device::startLoop() {
  log().info("general", "Starting loop for device " + serial_);
  if (loopStarted_.exchange(true)) return;
  try {
    if (services_.neridaEnabled() && shouldConnectNerida_) connectNerida();
    connection_->set_measurement_active(true);
    std::weak_ptr<Device> weak = weak_from_this();
    if (weak.expired()) throw std::logic_error("a device is polled only while held by shared_ptr");
    loopThread_ = std::thread(&Device::Device_Default_Loop, std::move(weak), serial_, services_);
  } catch (...) {
    // Never polled: it must not stay registered.
    disconnected();
    throw;
  }
}

void Device::Device_Default_Loop(std::weak_ptr<Device> weak, std::string serial, DeviceServices services) {
  LoggerClass& log = *services.log;
  const double interval = services.interval;
  double retry_delay = 1.0;
  // When the next round is due on the monotonic clock: one interval after the
  // last one was due, so a sleep that wakes late delays only its own round and
  // no second goes without one. None at the start and after a back-off.
  std::optional<double> due;
  try {
    for (;;) {
      std::shared_ptr<Device> self = weak.lock();
      if (!self || self->destroy_requested()) break;
      double pause = 0;
      auto failed_round = [&](const std::string& what) {
        if (retry_delay <= 1.0) {
          log.error("Error device loop " + self->to_string() + ": " + what);
        } else {
          log.debug("Error device loop " + self->to_string() + " (retry in " + one_decimal(retry_delay) + "s): " +
                    what);
        }
        pause = retry_delay;
        retry_delay = std::min(retry_delay * 2, services.maxRetryDelay);
        due.reset();  // the back-off is no part of the schedule
      };
      try {
        const double woke = services.clock->steady();
        double began = due.value_or(woke);
        // Woken a whole interval or more late (a stalled host): the schedule
        // goes on from the interval this round falls in.
        if (woke - began >= interval) began += std::floor((woke - began) / interval) * interval;
        // The record stands for the second its round was due in: stamped
        // with the history's clock less the sleep's lateness, so records of
        // one instrument lie exactly one interval apart, never two in one
        // second with the next left empty.
        const std::optional<double> measured_at = history_time_at(*self->q_, *services.clock, began);
        self->Device_loop_step(measured_at);
        retry_delay = 1.0;
        double next_run = began + interval;
        double sleepTime = next_run - services.clock->steady();
        // Each round that could not begin is a gap in the second it would
        // have measured, not in the one the late round ends in.
        for (int skipped = 1; sleepTime < 0; ++skipped) {
          if (measured_at) self->q_->put_gap(serial, *measured_at + skipped * interval);
          else self->q_->putBuffer(nullptr, serial);
          sleepTime += interval;
          next_run += interval;
        }
        pause = sleepTime;
        due = next_run;
      } catch (const Disconnected&) {
        log.error("device loop disconnected");
        try {
          self->disconnected();
        } catch (const std::exception& e) {
          log.error("Error device loop " + self->to_string() + ": " + e.what());
        }
      } catch (const std::exception& e) {
        failed_round(e.what());
      } catch (...) {
        failed_round("unknown error");
      }
      // Transfers on this instrument's link fit their reads before the next round.
      self->connection_->expect_round_in(pause);
      // Sleep without holding the device, so the last holder can let it go.
      // Once this thread no longer holds it, the device is destroyed only on
      // another thread, whose destructor wakes and joins this one.
      Device* device = self.get();
      self.reset();
      if (weak.expired()) break;
      device->sleep(pause);
    }
  } catch (...) {
    // Nothing leaves the thread.
  }
  log.info("general", "Device " + serial + " loop stopped");
  if (auto self = weak.lock()) {
    {
      MutexLock lock(self->destroy_mutex_);
      self->loopStopped_ = true;
    }
    self->destroy_cv_.notify_all();
  }
}

void Device::join_loop() {
  if (!loopThread_.joinable() || loopThread_.get_id() == std::this_thread::get_id()) return;
  MutexLock lock(destroy_mutex_);
  lock.wait(destroy_cv_, [this] { return loopStopped_.load(); });
}

void Device::Device_loop_step() { Device_loop_step(q_->history_now()); }

void Device::Device_loop_step(std::optional<double> measured_at) {
  const connectionHelper::RoundUnderWay round(*connection_);
  // The replies are moved into the record, not copied.
  auto specval = connection_->read_spectrum();
  const auto vib = connection_->isInVibrationsMode();
  const bool vibration = vib.value_or(false);
  std::optional<std::string> val = vibration ? connection_->readVibrations() : connection_->getValues();
  auto averagedval = connection_->getAveragedValues();
  auto general = connection_->getGeneralValues();
  if (!general) {
    log().debug("Device " + serial_ + ": getGeneralValues returned None, skipping cycle");
    return;
  }
  std::optional<std::string> spectype;
  std::optional<std::string> status;
  for_each_field(*general, ',', [&](std::string_view piece) {
    if (!spectype && piece.starts_with('M')) spectype = std::string(piece.substr(1));
    if (!status && piece.starts_with('S')) status = std::string(piece.substr(1));
  });
  if (!spectype) throw std::runtime_error("setup reply without measurement function: " + escaped_text(*general));
  if (!status) throw std::runtime_error("setup reply without measurement state: " + escaped_text(*general));
  const auto rt = connection_->get_rolling_times();

  std::string spectrumBands;
  std::vector<double> spectrum;
  if (specval) {
    spectrumBands = std::move(specval->bandBytes);
    spectrum = {specval->fftSeparation.value_or(0.0), specval->fft.value_or(false) ? 1.0 : 0.0};
  }
  std::vector<std::int64_t> rolling;
  if (rt) rolling.assign(rt->begin(), rt->end());

  // Made in place: each reply is moved once, into the record's parts.
  std::unique_ptr<Measurement::Args> replies(new Measurement::Args{
      .values = std::move(val),
      .deviceInfo = info_,
      .general = std::move(general),
      .averaged = std::move(averagedval),
      .spectrumBands = std::move(spectrumBands),
      .spectrumval = std::move(spectrum),
      .spectrumtype = std::move(*spectype),
      .status = std::move(*status),
      .disconnected = false,
      .rollingtimes = std::move(rolling),
      .measurementType = vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND,
      .memo = recordMemo_,
      .time = MeasurementContext::now_seconds(),
  });
  try {
    q_->put_round(std::move(replies), measured_at);
  } catch (const std::exception& e) {
    // Each round's record fails alike: counted per instrument after the first few.
    log().repeatable_error("instrument " + serial_, std::string("Parse fail: ") + e.what(),
                           std::string("Parse fail: ") + e.what());
  }
}

// ---- status record ----

Json Device::get_device_status() {
  if (memorySize_.load() == 0) {
    if (const auto size = connection_->getMemorySize()) memorySize_ = *size;
  }
  if (firmware().empty()) {
    if (const auto answer = connection_->getFirmware()) {
      MutexLock lock(facts_mutex_);
      firmware_ = *answer;
    }
  }
  if (deviceName().empty()) {
    if (const auto answer = connection_->getDeviceName()) {
      MutexLock lock(facts_mutex_);
      deviceName_ = *answer;
    }
  }

  Json memorySize = nullptr;
  Json memoryFree = nullptr;
  const long long size = memorySize_.load();
  if (size != 0) {
    if (const auto free = connection_->getFreeMemory()) {
      const double percent = round_half_even(static_cast<double>(*free) / static_cast<double>(size) * 100.0, 0);
      // Only a percentage a whole number can hold is cast; anything else is
      // a failed item, not a garbage value.
      if (std::isfinite(percent) && std::fabs(percent) < 9.0e15) {
        memoryFree = static_cast<long long>(percent);
      } else {
        failed_item_once("memoryFree", std::to_string(*free) + " free of " + std::to_string(size));
      }
    }
    memorySize = round_half_even(static_cast<double>(size) / 2.0 / 1024.0, 1);
  }

  const auto state = connection_->get_status();
  const std::string measurementStatus = state == std::optional<std::string>("1") ? "start" : "stopped";

  std::string measurementType = "unknown type";
  if (const auto code = connection_->getSpectrumType()) {
    const auto number = whole_number(*code);
    if (!number) throw std::invalid_argument("invalid literal for int() with base 10: '" + *code + "'");
    measurementType = Measurement::spectrum_type_name(Json(*number));
  }

  Json intPeriod = 0;
  if (const auto period = connection_->getIntegrationPeriod(); period && *period != "0") {
    const auto number = period->empty() ? std::nullopt : whole_number(period->substr(0, period->size() - 1));
    if (!number) throw std::invalid_argument("invalid literal for int() with base 10: '" + *period + "'");
    long long unit = 0;
    switch (period->back()) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      default: throw std::invalid_argument("unknown integration period unit in '" + *period + "'");
    }
    const long long limit = std::numeric_limits<long long>::max() / unit;
    if (*number > limit || *number < -limit) {
      failed_item_once("intPeriod", escaped_text(*period));
      intPeriod = nullptr;
    } else {
      intPeriod = *number * unit;
    }
  }

  const auto battery = connection_->getBattery();

  bool nerida = false;
  if (const auto link = neridaConnection()) nerida = link->isConnected();

  Json connectionType;
  try {
    connectionType = connection_enum_value(connectionInterface_->con_type);
  } catch (const std::exception& e) {
    log().error("Getting connection type", e.what());
    connectionType = "";
  }

  Json status = Json::object();
  status["serial"] = info_.serial;
  status["type"] = info_.name;
  status["deviceName"] = deviceName();
  status["firmware"] = firmware();
  status["battery"] = battery ? Json(*battery) : Json(nullptr);
  status["memorySize"] = memorySize;
  status["memoryFree"] = memoryFree;
  status["measurementStatus"] = measurementStatus;
  status["measurementType"] = measurementType;
  status["intPeriod"] = intPeriod;
  status["nerida"] = nerida;
  status["connection type"] = connectionType;
  status["status"] = "ok";
  return status;
}

void Device::failed_item_once(const std::string& item, const std::string& value) {
  {
    MutexLock lock(facts_mutex_);
    if (!failedItems_.insert(item).second) return;
  }
  log().error("Device " + serial_ + ": " + item + " out of range (" + value + "), left out");
}

// ---- setups ----

bool Device::checkSetupCompatibility(const std::string& setupBytes) {
  if (setupBytes.size() < 66) {
    throw std::out_of_range("setup file of " + std::to_string(setupBytes.size()) + " bytes has no type number");
  }
  const unsigned number = static_cast<unsigned char>(setupBytes[64]) + 256u * static_cast<unsigned char>(setupBytes[65]);
  const std::string text = std::to_string(number);
  if (text == type_) return true;
  if (text == "8757" && type_.substr(0, 3) == "875") return true;
  log().warning("The setup file is not compatible with the device", text);
  return false;
}

SetupWriteResult Device::writeSetup(const std::string& setupBytes, bool overWrite) {
  if (!checkSetupCompatibility(setupBytes)) return SetupWriteResult::refused;
  connection_->set_measurement_active(false);
  services_.protocol.clock->sleep(services_.setupPause);
  connection_->writeSetup(setupBytes, overWrite);
  // The protocol object logs a failed command and yields nothing; its
  // failure counts tell the caller whether the write went through.
  const bool ok = connection_->error_count("writeSetup") == 0 && connection_->error_count("_writeSetup") == 0 &&
                  connection_->error_count("prepareSetupBytes") == 0;
  return ok ? SetupWriteResult::written : SetupWriteResult::failed;
}

// ---- cloud relay ----

void Device::connectNerida() {
  MutexLock lock(nerida_mutex_);
  if (neridaConnection_) return;
  if (std::find(kRefusedNeridaTypes.begin(), kRefusedNeridaTypes.end(), type_) != kRefusedNeridaTypes.end()) {
    log().error("types ['520', '740', '650', '745'] can not connect to nerida with quillon");
    return;
  }
  neridaConnection_ = services_.cloudRelay(connection_, serial_, type_);
}

void Device::disconnectNerida() {
  MutexLock lock(nerida_mutex_);
  if (!neridaConnection_) return;
  neridaConnection_->close();
  neridaConnection_ = nullptr;
}

}  // namespace quillon
