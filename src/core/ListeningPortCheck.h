#pragma once
// Before a configuration is saved: every port that the change makes one of
// the gateway's servers open (the HTTP API's "tcpPort", the WebSocket
// server's "wsPort", the instrument server's "deviceTcpPort") must be one
// this process can listen on, and two servers never share a port.
#include <functional>
#include <optional>
#include <string>

#include "core/JsonText.h"

namespace quillon {

// Why the server of setting `key` could not listen on `port`; none when it can.
using PortProbe = std::function<std::optional<std::string>(const std::string& key, int port)>;

// The first port of `next` that would fail, as "Port N cannot be opened:
// ..."; none when every one can be opened. A port is tried when its value
// changed or its server is switched on by the change, and only while its
// server is on in `next`. Both configurations are whole ones whose port
// settings have been checked to be port numbers.
std::optional<std::string> listening_port_problem(const Json& old, const Json& next, const PortProbe& probe);

}  // namespace quillon
