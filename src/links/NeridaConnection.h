#pragma once
// The cloud relay link of one instrument: one reconnecting TLS connection to
// the relay service, whose receive loop hands each request to the
// instrument's request handler. Everything runs on the link's own thread.
#include <memory>
#include <optional>
#include <string>

#include "Device/CloudRelayLink.h"
#include "links/ConnectionManager.h"
#include "links/NeridaHandler.h"

namespace quillon {

struct NeridaSettings {
  std::string host;     // NeridaHOST
  std::string devHost;  // NeridaDevHOST, for types 410 and 415
  int port = 8006;
  NeridaHandlerSettings handler;
  // Host and port are filled in per link; the waits are the relay's 5 s and 60 s.
  ReconnectSettings link = [] {
    ReconnectSettings s;
    s.reconnect_delay = std::chrono::seconds(5);
    s.max_reconnect_delay = std::chrono::seconds(60);
    return s;
  }();
  std::size_t readSize = 65536;
  LoggerClass* log = nullptr;
};

class NeridaConnection : public CloudRelayLink {
 public:
  // Starts the link at once; the connection is made in the background.
  NeridaConnection(std::shared_ptr<connectionHelper> connection, std::string deviceSerial, std::string devtype,
                   NeridaSettings settings);
  ~NeridaConnection() override;

  void close() override;
  bool isConnected() const override { return conn_manager->isConnected(); }

  const std::string& host() const { return host_; }
  const std::shared_ptr<ConnectionManager> conn_manager;

 private:
  static std::shared_ptr<ConnectionManager> make_link(std::shared_ptr<NeridaHandler> handler, const std::string& host,
                                                      const NeridaSettings& settings);
  std::string host_;
};

// The receive loop over the link's current connection; returns when it gives the connection up.
void run_nerida_data_loop(ConnectionManager& link, NeridaHandler& handler, std::size_t readSize, LoggerClass& log);

// The handler's result as the per-request log line shows it.
std::string nerida_reply_log_form(const std::string& reply);

// The relay as the installation settings allow it: a factory of real links,
// or, with the host or the shared text missing, one of inert links (the
// reason is logged; the shared text never is).
CloudRelayFactory make_cloud_relay_factory(NeridaSettings settings, std::optional<std::string> missing_setting);

// Installs the relay factory devices use, from the process's fixed values and installation settings.
void install_cloud_relay();

}  // namespace quillon
