#pragma once
// Whether this process can listen on a TCP port: a test bind made the way
// the servers bind (IPv4, address reuse) and closed at once. The settings
// check asks it before a port is saved, the free-port search before a port
// is chosen.
#include <optional>
#include <string>

namespace quillon {

// Why a listening socket on `address`:`port` cannot be had, as a short text
// ("permission denied", "already in use", else the system's words); none
// when it can.
std::optional<std::string> port_bind_problem(int port, const std::string& address = "0.0.0.0");

// The text of a failed bind's error number.
std::string bind_error_text(int error);

// The free-port search's test: nothing listens on the port (the host's
// socket table) and the system lets this process bind it.
bool is_port_usable(int port);

// The client's message for a port that cannot be opened.
std::string port_refusal(int port, const std::string& problem);

}  // namespace quillon
