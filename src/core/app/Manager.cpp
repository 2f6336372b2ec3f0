/*
 * Builds the program's services in a fixed chain of steps and keeps them in line with the saved
 * configuration afterwards. A changed setting arrives as an event on the bus `em`; its listener
 * asks that service's control for a change, and a follow_ function reads the configuration and
 * starts or stops the service to match. The HTTP, WebSocket and MQTT sides share one dispatcher
 * and its action table. stop_services takes everything down once, closing the controls before the
 * servers they act on.
 */
#include "core/app/Manager.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "Device/Device.h"
#include "Device/discovery/DeviceCommunication.h"
#include "Device/discovery/TCPMonitor.h"
#include "Device/protocol/connectionHelper.h"
#include "Device/stations/Meteo.h"
#include "Measurement/LastValueContainer.h"
#include "core/Clock.h"
#include "UserInterface/ClientCommunication.h"
#include "UserInterface/FunctionRequirements.h"
#include "UserInterface/InterpretInterface.h"
#include "UserInterface/TamsaSocket.h"
#include "UserInterface/TokenManager.h"
#include "UserInterface/WebSocketServerStart.h"
#include "UserInterface/WorkerPool.h"
#include "autoFileDownload/autoDownloader.h"
#include "autoFileDownload/statusSender.h"
#include "core/AfterReply.h"
#include "core/BuildParams.h"
#include "core/Config.h"
#include "core/Constants.h"
#include "core/HostHelpers.h"
#include "core/Logger.h"
#include "core/RepeatedFailureLog.h"
#include "core/Notifier.h"
#include "core/PortProbe.h"
#include "core/ServiceControl.h"
#include "core/SystemMetrics.h"
#include "host/CurrentTime.h"
#include "host/LocalAddress.h"
#include "links/Mqtt.h"
#include "links/MqttServer.h"
#include "links/MqttTopicActions.h"
#include "requestActions/DeviceActions.h"
#include "requestActions/FileActions.h"
#include "requestActions/MqttSettingsActions.h"
#include "requestActions/SignInActions.h"
#include "requestActions/SystemActions.h"
#include "requestActions/WsChannelActions.h"
#include "update/UpdateActions.h"

namespace quillon {

namespace {

// Throws when the setting is not an integer. During start-up the exception leaves
// Manager::instance and ends the program's start; the servers' port callbacks call this again
// later, so a restart follows the value saved by then.
int port_setting(const Config& config, const std::string& key) {
  Json port = config.get(key);
  if (!port.is_number_integer() && !port.is_number_unsigned()) {
    throw std::runtime_error("the setting " + key + " is not a port number: " + to_reply_text(port));
  }
  return port.get<int>();
}

// The MQTT connection is wanted unless "enabled" of the section says no
// (a missing section or key counts as on).
bool mqtt_wanted(const Json& section) {
  return !section.is_object() || !section.contains("enabled") || json_truthy(section["enabled"]);
}

// What the device and measurement actions reach: the device manager's
// selection of registered entries.
DeviceActionServices device_action_services() {
  DeviceActionServices services;
  services.parseDevices = [](const Json& requested) { return devices_manager().parse_devices(requested); };
  services.rzDevices = [] { return devices_manager().rzDevices(); };
  services.otherSerial = [](const disConnectable& entry) -> std::optional<std::string> {
    if (const auto* station = dynamic_cast<const Meteo*>(&entry)) return station->serial();
    return std::nullopt;
  };
  return services;
}

}  // namespace

// Starts nothing: it only replaces callbacks left empty, so that the start-up steps can call them
// without a check. Without a telemetry callback, telemetry becomes a no-op.
Manager::Manager(Config& config, ManagerSettings settings) : config_(config), settings_(std::move(settings)) {
  if (!settings_.start_telemetry) settings_.start_telemetry = [](const std::optional<std::string>&) {};
  if (!settings_.choose_port) {
    settings_.choose_port = [](int port) { return get_available_port(port, {}, is_port_usable); };
  }
  if (!settings_.update_status) settings_.update_status = [] { return updateCheck().getStatusMessage(); };
}

// The object made by `instance` lives until the process ends, so this runs for a Manager that was
// built directly. An earlier stop_services does no harm, as the second call returns at once.
Manager::~Manager() {
  stop_services();
  // Channel runs hand their replies to the WebSocket loop: they end before it goes.
  if (ws) ws->shutdown();
  if (tamsa) tamsa->stopChannelWorkers();
}

// The order of the steps matters. The API port is chosen before the web front starts, which logs
// and announces it; the controls exist before the listeners that use them; the update downloader
// comes before the dispatcher, whose table builder dereferences it; and the dispatcher comes
// before the API, WebSocket and MQTT servers, which take a reference to it. The web front opens
// early and stays in its loading state until the last step. A repeated call does nothing.
void Manager::start_up(NotifierInterface& notifier) {
  if (started_) return;
  started_ = true;
  notifier_ = &notifier;
  announce_start();
  start_telemetry();
  read_web_front_flag();
  choose_api_port();
  start_web_front();
  if (settings_.services) start_live_values();
  create_event_bus();
  if (settings_.services) {
    make_service_controls();
    hand_bus_to_downloader();
    start_update_downloader();
    start_dispatcher();
    start_api_server();
    start_websocket();
    register_ws_callbacks();
    open_websocket();
    register_service_listeners();
    start_mqtt();
    register_mqtt_listeners();
  }
  pause_before_ready();
  report_update_status();
  announce_ready();
  leave_loading_state();
}

// The first caller builds the Manager and runs start-up while holding `creation`. Because the
// pointer is published before start-up, other callers meanwhile take the first return without
// waiting and can meet a Manager whose servers are not built yet; this is one reason why accessors
// such as api_port test their pointers.
Manager& Manager::instance(NotifierInterface* notifier) {
  static std::mutex creation;
  static std::atomic<Manager*> made{nullptr};
  static PrintNotifier console;
  if (Manager* existing = made.load()) return *existing;
  std::lock_guard lock(creation);
  // Looked up again under the lock: a thread that waited here while another one built the Manager
  // must not build a second.
  if (Manager* existing = made.load()) return *existing;
  ManagerSettings settings;
  settings.version = constants().quillonVersion;
  settings.unit_serial = constants().QG500Serial;
  settings.start_telemetry = start_system_metrics_logger;
  settings.services = true;
  settings.password_path = constants().passwordPath;
  settings.default_password = constants().defaultPassword;
  WebAppSettings web;
  web.assets = getAssetsPath();
  web.dataFolder = constants().basePath;
  web.unitSerial = constants().QG500Serial;
  web.version = constants().quillonVersion;
  web.alwaysToken = build_params().alwaysToken;
  web.localAddress = [] { return get_local_address(); };
  web.config = &quillon::config();
  if (auto port = constants().install.port(InstallSettings::kWebFrontPort)) web.firstPort = static_cast<int>(*port);
  web.callerAddress = constants().install.text(InstallSettings::kWebFrontCallerAddress);
  web.publicAddressUrl = constants().install.text(InstallSettings::kPublicAddressUrl);
  web.hostNames = constants().install.list(InstallSettings::kWebFrontHostNames);
  settings.web_front = std::move(web);
  // Recorded before start-up runs, so code reached from start-up gets the
  // instance being built instead of waiting for itself. Never destroyed.
  Manager* created = new Manager(quillon::config(), settings);
  made.store(created);
  created->start_up(notifier ? *notifier : console);
  return *created;
}

std::pair<bool, std::string> Manager::validate_log_download(const std::string& client_ip, const std::string& token) {
  TokenManager& tokens = settings_.tokens ? *settings_.tokens : TokenManager::instance();
  bool hasValidToken = tokens.validate_token(token);
  // The level of the actions that read the same data (setups, files).
  FunctionRequirements requirement(EtokenRequireLevel::requireOnAccessPoint);
  // Read from the configuration at each call, so a changed login setting applies to the next
  // download without a restart.
  bool disabled_external_login = json_truthy(config_.get("disabledExternalLogin"));
  AccessVerdict verdict = requirement.check(client_ip, hasValidToken, false, disabled_external_login);
  if (verdict.allowed) return {true, ""};
  return {false, verdict.reason};
}

void Manager::announce_start() {
  notifier_->addMessage("Quillon is starting...");
  notifier_->addMessage("Quillon version: " + settings_.version);
  notifier_->addMessage("Remote connection service on " + join_log_parts(config_.get("deviceTcpPort")));
}

void Manager::start_telemetry() { settings_.start_telemetry(settings_.unit_serial); }

void Manager::read_web_front_flag() { web_front_flag_ = json_truthy(config_.get("activeUI")); }

// The chooser may return another port than the saved one when that is taken; report_port_fallbacks
// tells the user about the difference once the server is up.
void Manager::choose_api_port() { tcp_port = settings_.choose_port(port_setting(config_, "tcpPort")); }

// The actions carry no "start" or "stop" of their own: apart from the API's plain restart, they
// read the setting when they run. Several quick changes therefore end in the state saved last. The
// controls are made before the servers, which is why the actions check that their server exists.
void Manager::make_service_controls() {
  const auto wait = settings_.change_wait;
  api_control_ = std::make_unique<ServiceControl>("HTTP API server", [this] {
    if (client_comp) client_comp->restart();
  }, wait);
  ws_control_ = std::make_unique<ServiceControl>("WebSocket server", [this] { follow_websocket_setting(); }, wait);
  web_control_ = std::make_unique<ServiceControl>("web front", [this] { follow_web_front_setting(); }, wait);
  relay_control_ = std::make_unique<ServiceControl>("cloud relay", [this] { follow_relay_setting(); }, wait);
  instrument_control_ =
      std::make_unique<ServiceControl>("instrument server", [this] { follow_instrument_server_setting(); }, wait);
  // A connect still waiting for its broker is cut short by the next change.
  mqtt_control_ = std::make_unique<ServiceControl>(
      "MQTT connection", [this] { follow_mqtt_setting(); }, wait, nullptr, [this] {
        if (mqtt) mqtt->publisher.interrupt();
      });
}

void Manager::close_service_controls() {
  // A control is empty when start-up never reached make_service_controls.
  for (auto* control : {&api_control_, &ws_control_, &web_control_, &relay_control_, &instrument_control_,
                        &mqtt_control_}) {
    if (*control) (*control)->close();
  }
}

void Manager::follow_websocket_setting() {
  if (!ws) return;
  if (json_truthy(config_.get("wsEnabled"))) {
    // Restarts even a server that is already listening, since the port may be what changed; the
    // server's ws_port callback reads the setting anew.
    ws->restart_and_wait();
  } else {
    ws->stop_and_wait();
  }
}

void Manager::request_websocket_change() {
  // A request that came over the WebSocket server gets its reply before the
  // server moves or stops under it; its loop must not wait meanwhile.
  if (reply_scope_open()) {
    after_reply([this] { ws_control_->request_async(); });
  } else {
    ws_control_->request();
  }
}

void Manager::follow_web_front_setting() {
  if (json_truthy(config_.get("activeUI"))) {
    start_web_front_again();
    return;
  }
  // Locked here and not at the top of the function, because start_web_front_again takes web_mutex_
  // itself.
  std::lock_guard lock(web_mutex_);
  if (webApp) webApp->stop();
}

// Applies to the instruments registered at this moment. The setting is read once before the loop,
// so a change saved meanwhile cannot leave some of them connected and others not; that change
// brings its own request.
void Manager::follow_relay_setting() {
  const bool on = json_truthy(config_.get("nerida"));
  for (const auto& device : devices_manager().rzDevices()) {
    if (on) {
      device->connectNerida();
    } else {
      device->disconnectNerida();
    }
  }
}

void Manager::follow_instrument_server_setting() {
  auto& server = devices_manager().tcpmonitor;
  if (!server) return;
  if (json_truthy(config_.get("deviceTcpServer"))) {
    server->restart();
  } else {
    server->stop();
  }
}

void Manager::follow_mqtt_setting() {
  if (!mqtt) return;
  if (!mqtt_wanted(config_.get("mqtt"))) {
    mqtt->publisher.close();
    return;
  }
  // A failed connect ends in the log and not with the code that asked for the change; the saved
  // settings stay as they are.
  try {
    mqtt->publisher.restart();
  } catch (const std::exception& e) {
    logger().error("connecting mqtt", e.what());
  }
}

// Empty means that the server is not built yet. A port returned here does not prove that the
// server accepts connections: services_not_started asks serving() for that.
std::optional<int> Manager::api_port() {
  if (!client_comp) return std::nullopt;
  return client_comp->port();
}

std::optional<int> Manager::websocket_port() {
  if (!ws) return std::nullopt;
  return ws->port();
}

std::vector<InstrumentSetupSource> Manager::instruments() {
  std::vector<InstrumentSetupSource> out;
  if (!settings_.services) return out;
  for (const auto& device : devices_manager().rzDevices()) {
    InstrumentSetupSource source;
    source.type = device->type();
    source.serial = device->serial();
    // Captures its own copy of the device handle, since the loop's reference ends with the loop.
    // The connection is looked up when the setup is downloaded, not when the list is made, so an
    // instrument without one at that time gives an empty result.
    source.downloadSetup = [device]() -> std::optional<std::string> {
      const auto& helper = device->connection();
      if (!helper) return std::nullopt;
      return helper->downloadSetup();
    };
    out.push_back(std::move(source));
  }
  return out;
}

// Works on a copy of the settings and fills in the token store and port chooser where none were
// given, so the web front uses the same ones as the other servers. webUiAddress is set here alone;
// the front-end is given it after start-up.
void Manager::start_web_front() {
  if (!web_front_flag_ || !settings_.web_front) return;
  logger().info("general", "Starting the web front, API port", tcp_port);
  WebAppSettings web = *settings_.web_front;
  if (!web.tokens) web.tokens = settings_.tokens;
  if (!web.choosePort) web.choosePort = settings_.choose_port;
  std::lock_guard lock(web_mutex_);
  webApp = std::make_unique<WebApp>(std::move(web), *this);
  webUiAddress = webApp->run();
  // Zero stands for "no port". The value is kept apart from webApp so that own_web_origins can
  // read it without taking web_mutex_.
  web_front_port_ = webApp->port().value_or(0);
  notifier_->addMessage("Quillon's UI is available at address: " + webUiAddress);
  notifier_->addMessage("TCP port: " + std::to_string(tcp_port));
}

// Covers three cases: a web front that already has a port is left alone, a stopped one runs again,
// and one that was switched off at start-up is built now.
void Manager::start_web_front_again() {
  std::lock_guard lock(web_mutex_);
  if (!settings_.web_front) return;
  if (webApp && webApp->port()) return;  // already serving
  if (!webApp) {
    WebAppSettings web = *settings_.web_front;
    if (!web.tokens) web.tokens = settings_.tokens;
    if (!web.choosePort) web.choosePort = settings_.choose_port;
    webApp = std::make_unique<WebApp>(std::move(web), *this);
    // leave_loading_state has already run by then and will not run again, so a web front built
    // this late must be told here or it would stay in its loading state.
    if (ready_) webApp->set_manager_initialized();
  }
  webApp->run();  // the address stays the start-up one
  web_front_port_ = webApp->port().value_or(0);
}

// Collects the host names and ports under which the program serves pages and interfaces. The HTTP
// and WebSocket servers call it through a callback instead of keeping a list, because a restart
// can move a port. With the web front on 8080, the API on 5000 and no WebSocket server built yet,
// the ports are 8080 and 5000.
OwnWebOrigins Manager::own_web_origins() {
  std::vector<std::string> names;
  if (settings_.web_front) {
    names = settings_.web_front->hostNames;
    names.push_back(settings_.web_front->unitHostName);
  }
  OwnWebOrigins own{{}, UnitNames(std::move(names))};
  if (int front = web_front_port_.load(); front > 0) own.ports.push_back(front);
  if (auto api = api_port()) own.ports.push_back(*api);
  if (auto socket = websocket_port()) own.ports.push_back(*socket);
  return own;
}

void Manager::leave_loading_state() {
  // The lock ties ready_ to webApp: a web front being built at the same time either sees ready_
  // set or is already there to be told. Without it one could miss both.
  std::lock_guard lock(web_mutex_);
  ready_ = true;
  if (webApp) webApp->set_manager_initialized();
}

void Manager::start_live_values() {
  // An instrument found before the Manager may have made it already.
  LastValueContainer::instance();
  // Called for its side effect: the device manager is created here, before the steps that use its
  // downloader and its instrument server.
  devices_manager();
}

void Manager::create_event_bus() {
  // The bus exists with the Manager; services that fire or hear events get it
  // in the steps that build them.
}

void Manager::hand_bus_to_downloader() {
  // Status events of the automatic downloader reach the bus from now on.
  devices_manager().dav->set_event_bus(&em);
}

void Manager::start_update_downloader() { update_downloader = std::make_unique<updateDownloader>(em); }

void Manager::start_dispatcher() {
  // The table is handed over as a function, so it can be built more than once. What it reaches
  // through `this` is read at each build, so update_downloader has to exist before the first one.
  dispatcher = std::make_unique<InterpretInterface>([this] {
    std::vector<ActionPtr> table;
    add_device_and_measurement_actions(table, devices_manager().dsc, device_action_services());
    SignInServices signIn;
    signIn.passwordPath = settings_.password_path;
    signIn.defaultPassword = settings_.default_password;
    signIn.events = &em;
    signIn.tokens = settings_.tokens;
    add_sign_in_actions(table, signIn);
    add_file_actions(table, devices_manager().dsc, std::dynamic_pointer_cast<autoDownloader>(devices_manager().dav),
                     device_action_services());
    SystemActionServices system{em, config_};
    system.dav.dataFolder = constants().basePath;
    // The automatic downloader's bookkept store size (0 without one).
    system.dav.currentSize = [] {
      auto dav = std::dynamic_pointer_cast<autoDownloader>(devices_manager().dav);
      return dav ? static_cast<std::uint64_t>(dav->getCurrentSize()) : std::uint64_t{0};
    };
    system.alwaysToken = build_params().alwaysToken;
    const char* path = std::getenv("PATH");
    system.wifi = wifi_tools_from_path(path ? path : "");
    // A port the server of the setting holds now is its own to bind again.
    system.ports = [this](const std::string& key, int port) -> std::optional<std::string> {
      if (own_listening_port(key) == port) return std::nullopt;
      return port_bind_problem(port);
    };
    add_system_actions(table, system);
    add_mqtt_settings_actions(table, em, config_);
    UpdateActionServices update(em, *update_downloader);
    update.version = settings_.version;
    update.settings = update_downloader->settings();
    update.install = process_install_services(update.settings);
    add_update_actions(table, update);
    return table;
  }, settings_.tokens);
}

void Manager::start_api_server() {
  HttpServerOptions options;
  // The setting "httpMaxConnections": connections in flight before 503.
  // A smaller bound keeps at most a quarter of it for local callers.
  const Json maxConnections =
      config_.get("httpMaxConnections", static_cast<std::int64_t>(kHttpApiAdmission.maxConnections));
  if (maxConnections.is_number_integer() && maxConnections.get<std::int64_t>() > 0) {
    // A value that is not a positive integer keeps the default. With 40 the share kept for local
    // callers is at most 10; with 3 the integer division makes it 0, so no place is held back.
    options.admission.maxConnections = static_cast<std::size_t>(maxConnections.get<std::int64_t>());
    options.admission.reservedForLocal =
        std::min(options.admission.reservedForLocal, options.admission.maxConnections / 4);
  }
  options.ownOrigins = [this] { return own_web_origins(); };
  // A restart chooses its port anew; `tcp_port` keeps the start-up port
  // (what the beacon was given), the server's own `port` tells the current one.
  client_comp = std::make_unique<ClientCommunication>(tcp_port, *dispatcher, options, [this] {
    return settings_.choose_port(port_setting(config_, "tcpPort"));
  });
  client_comp->initialize();
  const Json wsEnabled = config_.get("wsEnabled");
  logger().info("general", "websocket enabled: " +
                               (wsEnabled.is_boolean() ? join_log_parts(wsEnabled.get<bool>()) : join_log_parts(wsEnabled)));
  em.register_listener(EventName::RESTART_TCP, [this](const EventArgs&) { api_control_->request(); });
}

void Manager::start_websocket() {
  // A local reference to the configuration, captured by reference in the callbacks below. They
  // refer to the Config object itself and not to this local, so they stay valid after the function
  // returns for as long as that object lives.
  Config& config = config_;
  WsChannelStore store;
  store.load = [&config] { return config.getWebsocket(); };
  store.save = [&config](const std::string& channel, const Json& cfg) { config.setWebsocket(cfg, channel); };
  store.remove = [&config](const std::string& channel) { return config.removeWebsocket(channel); };
  WsClientSettings clients;
  clients.disabled_external_login = [&config] { return json_truthy(config.get("disabledExternalLogin")); };
  clients.own_origins = [this] { return own_web_origins(); };
  ws_workers_ = std::make_unique<WorkerPool>(settings_.ws_workers);
  // Channel runs align to the trusted clock.
  tamsa = std::make_unique<TamsaSocket>(*dispatcher, store, clients, ws_workers_.get(), settings_.tokens,
                                        std::make_shared<SystemClock>(trusted_now_seconds));
  WsServerSettings server;
  server.ws_port = [&config] { return port_setting(config, "wsPort"); };
  server.choose_port = settings_.choose_port;
  // The sender's callback holds this plain pointer, so `tamsa` must stay alive for as long as
  // download status can be sent.
  TamsaSocket* socket = tamsa.get();
  davSender = std::make_unique<Sender>(
      [socket](std::string text, std::string channel) { socket->sendToChannel(std::move(text), std::move(channel)); });
  ws = start_websocket_server(*tamsa, server,
                              [&config](TamsaSocket& socket) { return make_ws_channel_actions(socket, config); });
}

void Manager::register_ws_callbacks() {
  em.register_listener(EventName::SET_CONFIG, [this](const EventArgs&) { tamsa->reload_ui(); });
  em.register_listener(EventName::NEW_PASSWORD, [this](const EventArgs&) { tamsa->send_token_invalid(); });
  for (EventName event : {EventName::DOWNLOAD_FINISH, EventName::DOWNLOAD_START}) {
    em.register_listener(event, [this](const EventArgs& args) {
      // An event without a Json as its first argument is ignored: arg gives a null pointer then.
      if (const Json* payload = args.arg<Json>(0)) tamsa->sendAll(*payload);
    });
  }
  em.register_listener(EventName::UPDATE_START, [this](const EventArgs& args) {
    // The text is wrapped as a JSON string and not parsed, so clients receive a quoted string even
    // if it looks like an object.
    if (const std::string* payload = args.arg<std::string>(0)) tamsa->sendAll(Json(*payload));
  });
}

void Manager::open_websocket() {
  // Waited for, so the ready report knows whether it listens.
  if (json_truthy(config_.get("wsEnabled"))) ws->restart_and_wait();
}

// The event's name does not decide what happens: STOP_WS and RESTART_WS make the same request, and
// the saved setting settles the outcome. A setting must therefore be saved before its event is
// fired; STOP_WS fired while wsEnabled is still on restarts the server.
void Manager::register_service_listeners() {
  // Every change goes through its service's control: one at a time, each
  // following the configuration saved last.
  em.register_listener(EventName::STOP_WS, [this](const EventArgs&) { request_websocket_change(); });
  em.register_listener(EventName::RESTART_WS, [this](const EventArgs&) { request_websocket_change(); });
  // The web front's stop never waits for the request that asked for it.
  em.register_listener(EventName::WEB_UI_START, [this](const EventArgs&) { web_control_->request(); });
  em.register_listener(EventName::WEB_UI_STOP, [this](const EventArgs&) { web_control_->request(); });
  em.register_listener(EventName::EXTERNAL_TOKEN_REQ_CHANGE, [this](const EventArgs&) { dispatcher->initActionArray(); });
  em.register_listener(EventName::NERIDA_START, [this](const EventArgs&) { relay_control_->request(); });
  em.register_listener(EventName::NERIDA_STOP, [this](const EventArgs&) { relay_control_->request(); });
  em.register_listener(EventName::TCP_CONNECTIONS_START, [this](const EventArgs&) { instrument_control_->request(); });
  em.register_listener(EventName::TCP_CONNECTIONS_STOP, [this](const EventArgs&) { instrument_control_->request(); });
}

void Manager::start_mqtt() {
  Config& config = config_;
  MqttPublisherSettings publisher;
  publisher.broker_settings = [&config] { return config.get("mqtt"); };
  publisher.files = mqtt_credential_files();
  mqtt_workers_ = std::make_unique<WorkerPool>(settings_.mqtt_workers);
  mqtt = std::make_unique<Mqtt>(*dispatcher, config_, publisher, mqtt_workers_.get(), settings_.tokens);
  registerMqttActions(*dispatcher, *mqtt);
  mqtt_thread = start_mqtt_server(*mqtt);
  // With MQTT switched off, the workers, the actions and the server thread exist all the same, so
  // switching it on later takes only a restart of the publisher. A broker that cannot be reached
  // is logged below and does not stop start-up.
  if (!mqtt_wanted(config_.get("mqtt"))) return;
  try {
    mqtt->publisher.connect();
  } catch (const std::exception& e) {
    logger().error("connecting mqtt", e.what());
  }
}

void Manager::register_mqtt_listeners() {
  // The download status comes first in this step, then the MQTT rows.
  em.register_listener(EventName::DAV_DOWNLOAD_PROGRESS, [this](const EventArgs& args) { davSender->send_status(args); });
  em.register_listener(EventName::MQTT_STOP, [this](const EventArgs&) { mqtt_control_->request(); });
  em.register_listener(EventName::MQTT_RESTART, [this](const EventArgs&) { mqtt_control_->request(); });
}

// Runs once: a second caller waits on stop_mutex_ until the first has finished, then returns. The
// controls close first, so that a pending change cannot restart a server that was just stopped.
// After a termination signal this runs on a detached thread with a time limit, so the process may
// end before the last steps are done.
void Manager::stop_services() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_ || !settings_.services) return;
  stopped_ = true;
  close_service_controls();
  if (webApp) webApp->stop();
  // The bus goes with the Manager: the downloader stops firing into it.
  if (devices_manager_created()) devices_manager().dav->set_event_bus(nullptr);
  if (client_comp) client_comp->stop();
  if (ws) ws->stop();
  if (mqtt_thread) mqtt_thread->stop();
  if (mqtt_workers_) mqtt_workers_->stop();
  if (mqtt) mqtt->publisher.close();
  // The created checks here and above keep a stop from building the device manager or the live
  // values just to shut them down.
  if (LastValueContainer::instance_created()) LastValueContainer::instance().stop();
  // What was counted of repeated failures, so the last minute is not lost.
  logger().repeats().write_all_summaries();
  // Comes after the summaries, which are log lines themselves and have to reach the files too.
  logger().flush();
}

void Manager::pause_before_ready() { std::this_thread::sleep_for(settings_.ready_pause); }

void Manager::report_update_status() { notifier_->addMessage(settings_.update_status()); }

// Called under the configuration's write lock: reads only what the servers
// keep outside their own locks (a restart holds those while it reads the
// configuration).
std::optional<int> Manager::own_listening_port(const std::string& key) {
  // The port counts only while the server really listens. For a stopped server or an unknown key
  // the result is empty, and the caller probes the port like any other.
  if (key == "tcpPort" && client_comp && client_comp->serving()) return client_comp->port();
  if (key == "wsPort" && ws && ws->listening()) return ws->port();
  if (key == "deviceTcpPort" && devices_manager_created()) {
    auto& server = devices_manager().tcpmonitor;
    if (server && server->running()) return server->port();
  }
  return std::nullopt;
}

void Manager::report_port_fallbacks() {
  auto report = [this](const char* key, const char* service, std::optional<int> used) {
    const int saved = port_setting(config_, key);
    // A server without a port, or on its saved port, is not reported. With 5000 saved and 5001 in
    // use, the text names both.
    if (!used || *used == saved) return;
    const auto problem = port_bind_problem(saved);
    const std::string text = "The saved " + std::string(key) + " " + std::to_string(saved) + " cannot be taken (" +
                             problem.value_or("already in use") + "): the " + service + " listens on " +
                             std::to_string(*used) + " instead";
    logger().warning(text);
    std::cout << text << std::endl;
  };
  if (client_comp && client_comp->serving()) report("tcpPort", "HTTP API server", client_comp->port());
  if (ws && ws->listening()) report("wsPort", "WebSocket server", ws->port());
}

// Lists services that are wanted but do not listen. One that moved to another port counts as
// started, since report_port_fallbacks covers it. The API server has no switch and is listed
// whenever it was built but does not serve; the WebSocket and instrument servers are listed only
// if their setting is on, and the web front goes by the flag read at start-up.
std::vector<std::string> Manager::services_not_started() {
  std::vector<std::string> missing;
  if (client_comp && !client_comp->serving()) {
    missing.push_back("the HTTP API server (port " + std::to_string(client_comp->port()) + ")");
  }
  if (ws && json_truthy(config_.get("wsEnabled")) && !ws->listening()) {
    missing.push_back("the WebSocket server (port " + join_log_parts(config_.get("wsPort")) + ")");
  }
  if (json_truthy(config_.get("deviceTcpServer")) && devices_manager_created()) {
    auto& server = devices_manager().tcpmonitor;
    if (server && !server->running()) {
      missing.push_back("the instrument server (" + server->start_problem().value_or("not listening") + ")");
    }
  }
  {
    std::lock_guard lock(web_mutex_);
    if (web_front_flag_ && settings_.web_front && !(webApp && webApp->port())) missing.push_back("the web front");
  }
  return missing;
}

// The ready message goes out even when a service is missing; the list of missing ones follows as a
// second message and a log warning. Port changes are reported before it. Without services only the
// ready message is sent.
void Manager::announce_ready() {
  if (settings_.services) report_port_fallbacks();
  notifier_->addMessage("Quillon is ready!");
  if (!settings_.services) return;
  const auto missing = services_not_started();
  if (missing.empty()) return;
  std::string text = "Not started: ";
  // The separator goes before each entry but the first, so two entries read "Not started: a, b".
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  notifier_->addMessage(text);
  logger().warning(text);
}

}  // namespace quillon
