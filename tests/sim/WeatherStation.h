#pragma once
// A simulated weather station behind a pseudo-terminal: the setup dialogue
// (line commands ending with CR LF) and report lines with a start byte and
// an XOR checksum, sent when the test asks.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::sim {

struct WeatherStationConfig {
  std::string identity = "MAXIMET GMX600 V2.0\r\n";
  std::string serialReply = "SN 0412-77\r\n";
  // How many "*" are answered with nothing before SETUP MODE (-1: never).
  int setupRefusals = 0;
  bool alreadyInSetup = false;
};

class WeatherStation {
 public:
  explicit WeatherStation(WeatherStationConfig config = {});
  ~WeatherStation();
  const std::string& path() const { return path_; }

  // A report of these eleven fields, framed and checksummed.
  static std::string report_line(const std::vector<std::string>& fields);
  static std::string checksum_digits(const std::string& body);
  // Sends raw bytes (a whole framed line or anything else).
  void send(const std::string& bytes);
  void send_report(const std::vector<std::string>& fields) { send(report_line(fields)); }

  std::vector<std::string> commands() const;
  bool reporting() const { return reporting_.load(); }
  void stop();

 private:
  void run();
  void answer(const std::string& command);

  WeatherStationConfig config_;
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reporting_{true};
  bool setup_ = false;
  int refused_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace quillon::sim
