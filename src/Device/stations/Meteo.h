#pragma once
// The weather station on its FTDI serial adapter. Construction finds the
// port, runs the setup dialogue (serial number, model, report fields) and
// starts the reader thread, which turns each report line into a weather
// record for the live values and keeps the logger file "meteo.rzn".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Device/MeasurementSink.h"
#include "Device/disConnectable.h"
#include "Device/info/DeviceInfo.h"
#include "Device/stations/MeteoFileWriter.h"
#include "Device/stations/MeteoParser.h"
#include "Device/stations/MeteoPort.h"
#include "core/Logger.h"

namespace quillon {

struct MeteoSettings {
  // The adapter's port; null: find_ftdi_port with the adapter's ids.
  std::function<std::optional<std::string>()> findPort;
  // Opens the port; null: SerialMeteoPort.
  std::function<std::shared_ptr<MeteoPort>(const std::string&)> openPort;
  std::shared_ptr<MeasurementSink> sink;  // null: default_measurement_sink()
  std::string logFile = "meteo.rzn";
  std::chrono::milliseconds readTimeout{2000};
  std::chrono::milliseconds errorPause{1000};
  LoggerClass* log = nullptr;
};

class Meteo : public disConnectable {
 public:
  static constexpr const char* kReportCommand =
      "REPORT NODE DIR SPEED PRESS RH TEMP DEWPOINT PRECIPT PRECIPI PRECIPS WINDSTAT STATUS";

  // Holds the caller for the whole dialogue. Ends with valid() false when
  // no port is found; throws when the port does not open or the station
  // does not enter its setup mode (the port is closed again then).
  explicit Meteo(MeteoSettings settings = {});
  ~Meteo() override;

  // Lost: polling ends, the port is closed, the latest record becomes the
  // disconnected marker. Once.
  void disconnected() override;

  // One exchange; the empty text after any failure.
  std::string readSingle(const std::string& command);
  void enterSetupMode();
  void setup();

  bool valid() const { return valid_; }
  const std::optional<std::string>& port() const { return port_; }
  const std::string& type() const { return type_; }
  const std::string& serial() const { return serial_; }
  DeviceInfo info() const;
  // True once the reader thread has ended.
  bool reader_ended() const { return readerEnded_.load(); }

 private:
  void _read();
  void readLoop();
  LoggerClass& log() const { return settings_.log ? *settings_.log : logger(); }

  MeteoSettings settings_;
  std::optional<std::string> port_;
  bool valid_ = false;
  std::shared_ptr<MeteoPort> connection_;
  std::string type_ = "unknown";
  std::string serial_ = "000000000";
  std::deque<std::string> q_;
  std::string readBuffer_;
  MeteoParser parser_;
  std::atomic<bool> running_{false};
  std::atomic<bool> readerEnded_{false};
  std::mutex wait_mutex_;
  std::condition_variable wake_;
  std::thread t_;
};

}  // namespace quillon
