/*
 * Sets up a serial weather station and turns its report lines into Measurements for the sink.
 * Construction finds and opens the port, holds a command dialogue in setup mode and then starts
 * the reader thread. That thread gathers bytes in readBuffer_, queues whole lines in q_, parses
 * them and passes the values to the logger file and the sink. Clearing running_ ends the loop, and
 * wake_ cuts short its pause after an error.
 */
#include "Device/stations/Meteo.h"

#include "Device/links/ConnectionInterface.h"
#include "Device/links/LoggingConnection.h"
#include "Measurement/Measurement.h"
#include "host/SerialPortSearch.h"

namespace quillon {

Meteo::Meteo(MeteoSettings settings) : settings_(std::move(settings)), parser_(settings_.log) {
  if (!settings_.findPort) settings_.findPort = [] { return find_ftdi_port(); };
  if (!settings_.openPort) {
    settings_.openPort = [](const std::string& device) { return std::make_shared<SerialMeteoPort>(device); };
  }
  if (!settings_.sink) settings_.sink = default_measurement_sink();
  port_ = settings_.findPort();
  if (!port_) {
    log().warning("Meteo no port");
    claim_teardown();
    return;
  }
  log().info("general", "Found meteo device on port " + *port_);
  connection_ = settings_.openPort(*port_);
  try {
    setup();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the port is closed here.
    connection_->close();
    claim_teardown();
    throw;
  }
  log().info("general", "Meteo serial: " + serial_);
  running_.store(true);
  t_ = std::thread([this] { readLoop(); });
  valid_ = true;
}

Meteo::~Meteo() {
  running_.store(false);
  if (connection_) connection_->close();
  {
    // running_ was cleared without this lock. Passing through it ensures that a reader which still
    // saw the old value is already waiting when the notification comes.
    std::lock_guard lock(wait_mutex_);
  }
  wake_.notify_all();
  if (t_.joinable()) {
    if (t_.get_id() == std::this_thread::get_id()) t_.detach();
    else t_.join();
  }
}

DeviceInfo Meteo::info() const {
  DeviceInfo info(serial_, "");
  info.name = type_;
  return info;
}

// Failures, including a reply that is not UTF-8, are logged and come back as an empty string, so
// callers see them as an answer that matches nothing.
std::string Meteo::readSingle(const std::string& command) {
  const std::string bytes = command + "\r\n";
  try {
    connection_->write(bytes);
    std::string reply = connection_->read(100, settings_.readTimeout);
    if (!is_valid_utf8(reply)) throw std::runtime_error("reply is not valid UTF-8");
    log().info("general", "Meteo " + quoted_text(bytes) + " -> " + reply);
    return reply;
  } catch (const std::exception& e) {
    log().error("Meteo read error", e);
    return "";
  }
}

void Meteo::enterSetupMode() {
  for (int i = 0; i < 10; ++i) {
    const std::string reply = readSingle("*");
    // Either text counts as being in setup mode. A failed read gives an empty reply and uses up
    // one of the ten tries.
    if (reply.find("SETUP MODE") != std::string::npos || reply.find("UNNECESSARY COMMAND") != std::string::npos) return;
  }
  throw std::runtime_error("Meteo enter setup mode");
}

void Meteo::setup() {
  std::exception_ptr failure;
  try {
    enterSetupMode();
    log().info("general", "Meteo in setup mode");
    readSingle("ECHO OFF");
    log().info("general", readSingle("%%"));
    const std::string identity = readSingle("%%");
    type_ = identity.find("MAXIMET GMX600") != std::string::npos ? "MAXIMET GMX600" : "unknown";
    const std::string serialReply = readSingle("SERIAL");
    const auto first = serialReply.find_first_of("0123456789");
    if (first == std::string::npos) {
      serial_ = "000000000";
    } else {
      // For "SERIAL 123" and a line end, first is 7 and last is 10, so 3 digits are kept. When the
      // digits run to the end, the whole rest is taken.
      const auto last = serialReply.find_first_not_of("0123456789", first);
      serial_ = serialReply.substr(first, last == std::string::npos ? std::string::npos : last - first);
    }
    log().info("general", "Meteo serial: " + serial_);
    // Written directly, not through readSingle(), so a failed write throws and fails the setup.
    connection_->write(std::string(kReportCommand) + "\r\n");
  } catch (...) {
    failure = std::current_exception();
  }
  // Sent on the failure path too. readSingle() swallows its own errors, so the earlier failure is
  // the one rethrown.
  readSingle("Q");
  if (failure) std::rethrow_exception(failure);
}

void Meteo::_read() {
  std::string byte;
  try {
    byte = connection_->read(1, settings_.readTimeout);
  } catch (const std::exception& e) {
    log().error("Meteo read error", e);
    throw;
  }
  if (byte.empty()) return;
  readBuffer_ += byte;
  if (byte[0] != '\n') return;
  // The first character is dropped and the newline kept: "xAB" plus newline becomes "AB" plus
  // newline.
  std::string line = readBuffer_.substr(1);
  // Cleared before the check, so a rejected line is not glued to the next one.
  readBuffer_.clear();
  if (!is_valid_utf8(line)) throw std::runtime_error("report line is not valid UTF-8: " + quoted_bytes(line));
  q_.push_back(std::move(line));
}

void Meteo::readLoop() {
  std::unique_ptr<MeteoFileWriter> writer;
  try {
    writer = std::make_unique<MeteoFileWriter>(settings_.logFile);
  } catch (const std::exception& e) {
    // Without its logger file the station still reports.
    log().error("Meteo logger file " + settings_.logFile + " could not be created:", e);
  }
  while (running_.load()) {
    try {
      _read();
      if (q_.empty()) continue;
      const std::string line = std::move(q_.front());
      q_.pop_front();
      log().info("general", "got from q " + line);
      meteoData report;
      auto values = parser_.parse(line, &report);
      if (!values.empty() && writer && !writer->closed()) {
        try {
          writer->write(report);
        } catch (const std::exception& e) {
          log().error("Meteo logger file", e);
        }
      }
      // A record goes out even when parsing gave no values or the file write failed.
      Measurement::Args args;
      args.deviceInfo = info();
      args.status = "1";
      args.measurementType = MeasurementType::METEO;
      auto record = std::make_shared<Measurement>(args);
      record->set_values({{1, std::move(values)}});
      settings_.sink->put(std::move(record));
    } catch (const std::exception& e) {
      // An error after running_ was cleared ends the loop without a log entry or a pause.
      if (!running_.load()) break;
      log().error("Meteo readLoop error", e);
      std::unique_lock lock(wait_mutex_);
      wake_.wait_for(lock, settings_.errorPause, [this] { return !running_.load(); });
    } catch (...) {
      if (!running_.load()) break;
      log().error("Meteo readLoop error", "unknown error");
    }
  }
  // Destroyed first, so whoever sees readerEnded_ set finds the writer gone.
  writer.reset();
  readerEnded_.store(true);
}

void Meteo::disconnected() {
  if (!claim_teardown()) return;
  {
    std::lock_guard lock(wait_mutex_);
    running_.store(false);
  }
  wake_.notify_all();
  log().info("general", "Meteo disconnected");
  if (connection_) connection_->close();
  // valid_ is set at the end of construction, so a station without a port reports nothing to the
  // sink.
  if (valid_) {
    // Stale weather must not stand as current.
    Measurement::Args args;
    args.deviceInfo = info();
    args.disconnected = true;
    args.measurementType = MeasurementType::METEO;
    settings_.sink->set_latest(serial_, std::make_shared<Measurement>(args));
    settings_.sink->disconnected(serial_);
  }
}

}  // namespace quillon
