#pragma once
// The one service owner: its construction starts every network-facing
// service in a fixed order, one method per step, and registers the event
// listeners. After start-up it does no work of its own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/EventManager.h"
#include "host/WhoMayCall.h"
#include "web/WebApp.h"
#include "web/WebFrontServices.h"

namespace quillon {

class ClientCommunication;
class Config;
class InterpretInterface;
class Mqtt;
class MqttServer;
class NotifierInterface;
class Sender;
class ServiceControl;
class TamsaSocket;
class TokenManager;
class WebSocketServer;
class WorkerPool;
class updateDownloader;

struct ManagerSettings {
  std::string version;           // quillonVersion
  std::string unit_serial;       // QG500Serial
  std::chrono::milliseconds ready_pause{1500};
  // Host services, replaceable in tests.
  std::function<void(const std::optional<std::string>&)> start_telemetry;
  std::function<int(int)> choose_port;
  // The login tokens; the process's store when not given.
  TokenManager* tokens = nullptr;
  // The live values, the dispatcher, the API and WebSocket servers; the
  // process instance has them, tests of the start-up order may leave them out.
  bool services = false;
  // WebSocket requests run on these many workers, off the loop.
  std::size_t ws_workers = 4;
  // The web front's set-up; none: no web front (start-up order tests).
  std::optional<WebAppSettings> web_front;
  // The sign-in actions' password file and the installation's initial password.
  std::filesystem::path password_path;
  std::optional<std::string> default_password;
  // The update status text of the last start-up step; the update check of
  // the process when not given.
  std::function<std::string()> update_status;
  // MQTT topic requests run on these many workers, off the topic loop.
  std::size_t mqtt_workers = 2;
  // How long a request that changed a service's settings waits for the
  // service to follow before its reply goes out (the change goes on after).
  std::chrono::milliseconds change_wait{3000};
};

class Manager : public WebFrontServices {
 public:
  Manager(Config& config, ManagerSettings settings);
  // The start-up sequence, reporting to `notifier`; an error of a step ends
  // it and reaches the caller. Runs at most once.
  void start_up(NotifierInterface& notifier);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Stops the servers and writes what the live values still hold, so the
  // process may end. Idempotent.
  void stop_services();

  // The process's single instance: the first call builds it and runs
  // start-up (with a console notifier when none is given); later calls, also
  // those made while start-up runs, return it and ignore `notifier`.
  static Manager& instance(NotifierInterface* notifier = nullptr);

  // Whether `client_ip` may download the support archive: (allowed, the
  // refusal's message). The rule at level NeverRequire admits everyone.
  std::pair<bool, std::string> validate_log_download(const std::string& client_ip, const std::string& token) override;

  // What the web front reads of the running services.
  std::optional<int> api_port() override;
  std::optional<int> websocket_port() override;
  std::vector<InstrumentSetupSource> instruments() override;

  int tcp_port = 0;
  std::string webUiAddress;
  EventManager em;
  std::unique_ptr<updateDownloader> update_downloader;
  std::unique_ptr<InterpretInterface> dispatcher;
  std::unique_ptr<ClientCommunication> client_comp;
  std::unique_ptr<TamsaSocket> tamsa;
  std::unique_ptr<WebSocketServer> ws;
  std::unique_ptr<WebApp> webApp;
  std::unique_ptr<Sender> davSender;
  std::unique_ptr<Mqtt> mqtt;
  std::unique_ptr<MqttServer> mqtt_thread;

 private:
  void announce_start();          // steps 1-3
  void start_telemetry();         // step 4
  void read_web_front_flag();     // step 5
  void choose_api_port();         // step 6
  void start_web_front();         // step 7
  void start_live_values();       // steps 8-9
  void create_event_bus();        // step 10
  void hand_bus_to_downloader();  // step 11
  void start_update_downloader(); // step 12, the downloader the dispatcher's actions share
  void start_dispatcher();        // step 12
  void start_api_server();        // steps 13-15
  void start_websocket();         // steps 16-18
  void register_ws_callbacks();   // step 19
  void open_websocket();          // step 20
  void register_service_listeners();  // step 21
  void start_mqtt();               // steps 22-25
  void register_mqtt_listeners();  // step 26: the download status, then the MQTT rows
  void pause_before_ready();      // step 27
  void report_update_status();    // step 28
  void announce_ready();          // step 29, with the services that did not start
  void report_port_fallbacks();
  void leave_loading_state();     // step 30
  void start_web_front_again();   // WEB_UI_START
  // The serialising paths of the services that settings events change;
  // each brings its service to what the configuration says when it runs.
  void make_service_controls();
  void follow_web_front_setting();
  void follow_websocket_setting();
  void follow_relay_setting();
  void follow_instrument_server_setting();
  void follow_mqtt_setting();
  // The WebSocket listeners: after the reply when the request came over it.
  void request_websocket_change();
  void close_service_controls();
  std::vector<std::string> services_not_started();
  // The port the server of a port setting listens on now, if it does.
  std::optional<int> own_listening_port(const std::string& key);
  // The unit's own web origins for the doors' "who may call" rule.
  OwnWebOrigins own_web_origins();

  NotifierInterface* notifier_ = nullptr;
  Config& config_;
  ManagerSettings settings_;
  bool web_front_flag_ = false;
  bool started_ = false;
  std::unique_ptr<WorkerPool> ws_workers_;
  std::mutex web_mutex_;  // guards webApp's making and ready_ (events arrive on request threads)
  bool ready_ = false;
  // The port the web front actually took (0: not running); read by the
  // doors on their own threads.
  std::atomic<int> web_front_port_{0};
  std::unique_ptr<WorkerPool> mqtt_workers_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  // Last, so they end first: no change runs while the services go.
  std::unique_ptr<ServiceControl> api_control_;
  std::unique_ptr<ServiceControl> ws_control_;
  std::unique_ptr<ServiceControl> web_control_;
  std::unique_ptr<ServiceControl> relay_control_;
  std::unique_ptr<ServiceControl> instrument_control_;
  std::unique_ptr<ServiceControl> mqtt_control_;
};

}  // namespace quillon
