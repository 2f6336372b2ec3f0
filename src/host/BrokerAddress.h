#pragma once
// Which MQTT broker addresses the gateway may be pointed at: never the unit
// itself (loopback in any form, the unspecified address, link-local, its own
// hotspot address), also when a name resolves there. The same rule guards
// the settings request and every connection.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

inline constexpr const char* kBrokerHostEmpty = "Invalid MQTT broker host: host cannot be empty";
inline constexpr const char* kBrokerHostBlocked = "Invalid MQTT broker host: internal/reserved addresses are not allowed";
inline constexpr const char* kBrokerPortInvalid = "Invalid MQTT broker port: must be an integer between 1 and 65535";

// True for an IP address text inside 127.0.0.0/8, 169.254.0.0/16 or
// fe80::/10, equal to 0.0.0.0, 192.168.5.1, ::1 or ::, or an IPv4-mapped IPv6
// form of these. Any other text (a name, garbage) is false.
bool is_blocked_broker_ip(const std::string& ip_text);

// The address a connected socket's peer has, as text ("" when it has none:
// not connected, or the connection failed).
std::string socket_peer_address(int fd);
// The same rule for the peer a connection really reached: the name may
// resolve to another address at connect time than it did at the check.
bool is_blocked_broker_peer(const std::string& peer_text);
// Tests that reach a loopback broker under a name swap what the rule sees of
// the peer; an empty function puts the real address back.
using BrokerPeerView = std::function<std::string(const std::string& peer_text)>;
void set_broker_peer_view(BrokerPeerView view);

// The addresses a name resolves to (every family), as texts. Throws
// BrokerNameUnresolved when the name does not exist, std::runtime_error for
// any other lookup failure.
struct BrokerNameUnresolved : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using BrokerResolver = std::function<std::vector<std::string>(const std::string& host)>;
// Tests swap the system lookup (to keep a loopback broker usable under a
// name); an empty function puts the system lookup back.
void set_broker_resolver(BrokerResolver resolver);

enum class BrokerHostVerdict { Accepted, AcceptedUnresolved, Empty, Blocked };

// The host as sent (a JSON value): empty or blank texts and falsy values are
// Empty; otherwise the trimmed text is tested itself, then each resolved
// address. Throws std::invalid_argument for a truthy non-text host and
// std::runtime_error for a lookup failure other than an unknown name.
BrokerHostVerdict check_broker_host(const Json& host);

// A port value as integer: integers, numbers cut toward zero, booleans as
// 1/0, texts of a signed decimal integer with blanks around. Nothing for any
// other value or outside 1..65535.
std::optional<int> broker_port(const Json& port);

}  // namespace quillon
