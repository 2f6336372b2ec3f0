#include "Manager.h"

#include <atomic>
#include <thread>

#include "Config.h"
#include "Constants.h"
#include "FunctionRequirements.h"
#include "HostHelpers.h"
#include "Logger.h"
#include "Notifier.h"
#include "SystemMetrics.h"
#include "TokenManager.h"

namespace quillon {

Manager::Manager(Config& config, ManagerSettings settings) : config_(config), settings_(std::move(settings)) {
  if (!settings_.start_telemetry) settings_.start_telemetry = [](const std::optional<std::string>&) {};
  if (!settings_.choose_port) settings_.choose_port = [](int port) { return get_available_port(port); };
}

void Manager::start_up(NotifierInterface& notifier) {
  if (started_) return;
  started_ = true;
  notifier_ = &notifier;
  announce_start();
  start_telemetry();
  read_web_front_flag();
  choose_api_port();
  create_event_bus();
  pause_before_ready();
  announce_ready();
}

Manager& Manager::instance(NotifierInterface* notifier) {
  static std::mutex creation;
  static std::atomic<Manager*> made{nullptr};
  static PrintNotifier console;
  if (Manager* existing = made.load()) return *existing;
  std::lock_guard lock(creation);
  if (Manager* existing = made.load()) return *existing;
  ManagerSettings settings;
  settings.version = constants().quillonVersion;
  settings.unit_serial = constants().QG500Serial;
  settings.start_telemetry = start_system_metrics_logger;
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
  FunctionRequirements requirement(EtokenRequireLevel::NeverRequire);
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

void Manager::choose_api_port() {
  Json port = config_.get("tcpPort");
  if (!port.is_number_integer() && !port.is_number_unsigned()) {
    throw std::runtime_error("the setting tcpPort is not a port number: " + to_reply_text(port));
  }
  tcp_port = settings_.choose_port(port.get<int>());
}

void Manager::create_event_bus() {
  // The bus exists with the Manager; services that fire or hear events get it
  // in the steps that build them.
}

void Manager::pause_before_ready() { std::this_thread::sleep_for(settings_.ready_pause); }

void Manager::announce_ready() { notifier_->addMessage("Quillon is ready!"); }

}  // namespace quillon
