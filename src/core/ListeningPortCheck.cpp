/*
 * Goes through a fixed table of port settings and returns the refusal for the first one that
 * fails. A setting drops out early if its server is off, its port is not an integer or the change
 * leaves it as it was; the rest are compared with the other servers' ports and then probed.
 */
#include "core/ListeningPortCheck.h"

#include <array>

#include "core/PortProbe.h"

namespace quillon {

namespace {

struct ListeningSetting {
  const char* port;
  const char* on;  // the switch of its server; null: always on
};

constexpr std::array<ListeningSetting, 3> kListeners{{
    {"tcpPort", nullptr},
    {"wsPort", "wsEnabled"},
    {"deviceTcpPort", "deviceTcpServer"},
}};

// A missing entry gives the shared null, which reads as a switch that is off or as no port.
// Otherwise the reference points into `whole`.
const Json& app_value(const Json& whole, const char* key) {
  static const Json none;
  if (!whole.is_object()) return none;
  auto app = whole.find("app");
  if (app == whole.end() || !app->is_object()) return none;
  auto value = app->find(key);
  return value == app->end() ? none : *value;
}

bool server_on(const Json& whole, const ListeningSetting& setting) {
  return setting.on == nullptr || json_truthy(app_value(whole, setting.on));
}

std::optional<int> port_of(const Json& whole, const ListeningSetting& setting) {
  const Json& value = app_value(whole, setting.port);
  if (!value.is_number_integer() && !value.is_number_unsigned()) return std::nullopt;
  return value.get<int>();
}

}  // namespace

std::optional<std::string> listening_port_problem(const Json& old, const Json& next, const PortProbe& probe) {
  for (const auto& setting : kListeners) {
    if (!server_on(next, setting)) continue;
    const auto port = port_of(next, setting);
    if (!port) continue;
    // With wsPort kept at 9000, turning wsEnabled from false to true still counts as opening it.
    const bool opens = !server_on(old, setting) || !json_equal(app_value(old, setting.port), app_value(next, setting.port));
    if (!opens) continue;
    for (const auto& other : kListeners) {
      if (&other == &setting || !server_on(next, other)) continue;
      // Compared before probing, as the probe is given one port at a time and not told of the
      // other settings.
      if (port_of(next, other) == port) return port_refusal(*port, std::string("it is also set for ") + other.port);
    }
    if (auto problem = probe(setting.port, *port)) return port_refusal(*port, *problem);
  }
  return std::nullopt;
}

}  // namespace quillon
