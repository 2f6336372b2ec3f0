#pragma once
// The one service owner: its construction starts every network-facing
// service in a fixed order, one method per step, and registers the event
// listeners. After start-up it does no work of its own.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "EventManager.h"

namespace quillon {

class Config;
class NotifierInterface;
class TokenManager;

struct ManagerSettings {
  std::string version;           // quillonVersion
  std::string unit_serial;       // QG500Serial
  std::chrono::milliseconds ready_pause{1500};
  // Host services, replaceable in tests.
  std::function<void(const std::optional<std::string>&)> start_telemetry;
  std::function<int(int)> choose_port;
  // The login tokens; the process's store when not given.
  TokenManager* tokens = nullptr;
};

class Manager {
 public:
  Manager(Config& config, ManagerSettings settings);
  // The start-up sequence, reporting to `notifier`; an error of a step ends
  // it and reaches the caller. Runs at most once.
  void start_up(NotifierInterface& notifier);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The process's single instance: the first call builds it and runs
  // start-up (with a console notifier when none is given); later calls, also
  // those made while start-up runs, return it and ignore `notifier`.
  static Manager& instance(NotifierInterface* notifier = nullptr);

  // Whether `client_ip` may download the support archive: (allowed, the
  // refusal's message). The rule at level NeverRequire admits everyone.
  std::pair<bool, std::string> validate_log_download(const std::string& client_ip, const std::string& token);

  int tcp_port = 0;
  std::string webUiAddress;
  EventManager em;

 private:
  void announce_start();          // steps 1-3
  void start_telemetry();         // step 4
  void read_web_front_flag();     // step 5
  void choose_api_port();         // step 6
  // Step 7 (web front), 8-9 (live values, device manager) come with their services.
  void create_event_bus();        // step 10
  // Steps 11-26 (downloader bus, dispatcher, API server, WebSocket, MQTT and
  // their listeners) come with their services.
  void pause_before_ready();      // step 27
  // Step 28 (update status) comes with the update check.
  void announce_ready();          // step 29
  // Step 30 (web front leaves its loading state) comes with the web front.

  NotifierInterface* notifier_ = nullptr;
  Config& config_;
  ManagerSettings settings_;
  bool web_front_flag_ = false;
  bool started_ = false;
};

}  // namespace quillon
