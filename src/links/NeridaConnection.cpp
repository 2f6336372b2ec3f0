#include "links/NeridaConnection.h"

#include <cerrno>

#include "Device/links/ConnectionInterface.h"
#include "Device/links/LoggingConnection.h"
#include "core/BuildParams.h"
#include "core/Constants.h"
#include "core/RequestErrors.h"

namespace quillon {

namespace {

LoggerClass& chosen(LoggerClass* log) { return log ? *log : logger(); }

std::string choose_host(const std::string& devtype, const NeridaSettings& settings) {
  return devtype == "410" || devtype == "415" ? settings.devHost : settings.host;
}

// One pass failed: true when the loop may read again on the same connection.
bool sort_failure(const std::exception& failure, LoggerClass& log) {
  if (dynamic_cast<const LinkTimeout*>(&failure)) {
    log.info("general", "Nerida socket timeout: " + std::string(failure.what()));
    return true;
  }
  if (const auto* socket = dynamic_cast<const LinkSocketError*>(&failure)) {
    if (socket->code().value() == ECONNREFUSED) {
      log.error("Connection refused: " + std::string(failure.what()));
      return false;
    }
    if (socket->code().value() == ECONNRESET || socket->code().value() == EPIPE) {
      log.error("Connection reset by server: " + std::string(failure.what()));
      return false;
    }
  }
  if (dynamic_cast<const TlsError*>(&failure)) {
    log.error("SSL Error: " + std::string(failure.what()));
    return false;
  }
  log.error("Unexpected error in data loop: " + std::string(failure.what()));
  return false;
}

}  // namespace

std::string nerida_reply_log_form(const std::string& reply) {
  if (reply.size() < 300) return quoted_bytes(reply);
  return quoted_bytes(reply.substr(0, 40)) + "...." + std::to_string(reply.size());
}

void run_nerida_data_loop(ConnectionManager& link, NeridaHandler& handler, std::size_t readSize, LoggerClass& log) {
  log.info("general", "Starting data processing loop for Nerida connection");
  const std::shared_ptr<TlsConnection> connection = link.sock();
  if (!connection) return;
  const auto timeout = link.settings().io_timeout;
  while (link.running()) {
    try {
      log.info("Nerida", "Waiting for data from Nerida server...");
      const std::string received = connection->read_some(readSize, timeout);
      if (received.empty()) {
        log.info("general", "No incoming data, connection may be broken");
        break;
      }
      log.info("Nerida", "Received command from Nerida: " + quoted_bytes(received));
      if (!is_valid_utf8(received)) throw std::runtime_error("the request is not valid UTF-8");
      const std::string reply = handler.handleRequest(received, connection.get());
      log.info("Nerida", handler.devserial() + " Nerida asked: " + escaped_text(received) +
                             " resp: " + nerida_reply_log_form(reply));
    } catch (const std::exception& failure) {
      if (!sort_failure(failure, log)) break;
    }
  }
  if (link.running()) {
    log.warning("Connection lost, will attempt to reconnect...");
    connection->shutdown();
  }
}

std::shared_ptr<ConnectionManager> NeridaConnection::make_link(std::shared_ptr<NeridaHandler> handler,
                                                               const std::string& host,
                                                               const NeridaSettings& settings) {
  ReconnectSettings link = settings.link;
  link.host = host;
  link.port = settings.port;
  if (!link.log) link.log = settings.log;
  LoggerClass* log = settings.log;
  const std::size_t readSize = settings.readSize;
  return ConnectionManager::create(
      [handler = std::move(handler), log, readSize](ConnectionManager& manager) {
        chosen(log).info("general", "Attempting to read initial data from server...");
        run_nerida_data_loop(manager, *handler, readSize, chosen(log));
      },
      std::move(link));
}

NeridaConnection::NeridaConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial,
                                   std::string devtype, NeridaSettings settings)
    : conn_manager(make_link(std::make_shared<NeridaHandler>(connection, deviceSerial, devtype, settings.handler),
                             choose_host(devtype, settings), settings)),
      host_(choose_host(devtype, settings)) {
  LoggerClass& log = chosen(settings.log);
  log.info("general", "creating nerida connection for device serial: " + escaped_text(deviceSerial));
  log.info("general", "Attempting to connect to " + host_ + ":" + std::to_string(settings.port) + "...");
  conn_manager->start_connection();
}

NeridaConnection::~NeridaConnection() { close(); }

void NeridaConnection::close() { conn_manager->close_connection(); }

CloudRelayFactory make_cloud_relay_factory(NeridaSettings settings, std::optional<std::string> missing_setting) {
  return [settings = std::move(settings), missing_setting](std::shared_ptr<connectionHelper> connection,
                                                           const std::string& deviceSerial,
                                                           const std::string& devtype) -> std::shared_ptr<CloudRelayLink> {
    if (missing_setting) {
      chosen(settings.log).error("The cloud relay is off for " + escaped_text(deviceSerial) + ": " + *missing_setting);
      return std::make_shared<StandInCloudRelayLink>();
    }
    return std::make_shared<NeridaConnection>(std::move(connection), deviceSerial, devtype, settings);
  };
}

void install_cloud_relay() {
  const Constants& fixed = constants();
  const InstallSettings& install = fixed.install;
  NeridaSettings settings;
  std::optional<std::string> missing;
  const auto host = install.text(InstallSettings::kNeridaHost);
  const auto shared = install.text(InstallSettings::kNeridaSharedText);
  if (!host) missing = install.missing_message(InstallSettings::kNeridaHost);
  if (!shared) missing = install.missing_message(InstallSettings::kNeridaSharedText);
  if (!host && !shared) {
    missing = install.missing_message(InstallSettings::kNeridaHost) + "; " +
              install.missing_message(InstallSettings::kNeridaSharedText);
  }
  settings.host = host.value_or("");
  settings.devHost = install.text(InstallSettings::kNeridaDevHost).value_or(settings.host);
  settings.port = fixed.NeridaPORT;
  if (auto port = install.port(InstallSettings::kNeridaPort)) settings.port = static_cast<int>(*port);
  settings.handler.sharedText = shared.value_or("");
  settings.handler.unitSerial = fixed.QG500Serial;
  settings.handler.version = fixed.quillonVersion;
  settings.handler.system = build_params().system;
  set_default_cloud_relay_factory(make_cloud_relay_factory(std::move(settings), std::move(missing)));
}

}  // namespace quillon
