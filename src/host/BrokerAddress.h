#pragma once
// Which MQTT broker addresses the gateway may be pointed at: never the unit
// itself (loopback in any form, the unspecified address, link-local, its own
// hotspot address, and any address one of its interfaces has at the moment
// of the check), also when a name resolves there. The same rule guards the
// settings request and every connection, which goes to the checked address.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/JsonText.h"

namespace quillon {

inline constexpr const char* kBrokerHostEmpty = "Invalid MQTT broker host: host cannot be empty";
inline constexpr const char* kBrokerHostBlocked = "Invalid MQTT broker host: internal/reserved addresses are not allowed";
inline constexpr const char* kBrokerPortInvalid = "Invalid MQTT broker port: must be an integer between 1 and 65535";
// A host name holds at most 253 bytes; every address text is shorter.
inline constexpr std::size_t kBrokerHostBytesLimit = 253;
// The client's text for a host of `size` bytes, past the limit.
std::string broker_host_too_long_text(std::size_t size);
// A host as a reply or log line shows it: quoted, on one line, and past 64
// bytes cut with its full length, so a long value is never repeated whole.
std::string shown_broker_host(const std::string& host);

// True for an IP address text inside 127.0.0.0/8, 169.254.0.0/16 or
// fe80::/10, equal to 0.0.0.0, 192.168.5.1, ::1 or ::, or an IPv4-mapped IPv6
// form of these. Any other text (a name, garbage) is false.
bool is_blocked_broker_ip(const std::string& ip_text);

// True for an IP address text that one of the host's interfaces has now
// (the interface list is read at each call; IPv4-mapped forms included).
bool is_own_interface_address(const std::string& ip_text);

// Both rules above, for an address a name resolved to.
bool is_refused_broker_address(const std::string& ip_text);
// Tests that reach a loopback broker under a name swap what the rule sees of
// the addresses a name resolves to (never of an address given as the host);
// an empty function puts the real address back.
using BrokerAddressView = std::function<std::string(const std::string& ip_text)>;
void set_broker_address_view(BrokerAddressView view);

// The addresses a name resolves to (every family), as texts. Throws
// BrokerNameUnresolved when the name does not exist, std::runtime_error with
// the resolver's reason for any other lookup failure.
struct BrokerNameUnresolved : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using BrokerResolver = std::function<std::vector<std::string>(const std::string& host)>;
// Tests swap the system lookup (to keep a loopback broker usable under a
// name); an empty function puts the system lookup back.
void set_broker_resolver(BrokerResolver resolver);

enum class BrokerHostVerdict { Accepted, AcceptedUnresolved, LookupFailed, Empty, Blocked };

struct BrokerHostCheck {
  BrokerHostVerdict verdict = BrokerHostVerdict::Empty;
  std::string name;                    // the host without surrounding blanks
  std::vector<std::string> addresses;  // Accepted: the allowed addresses, in the lookup's order
  std::string lookup_failure;          // AcceptedUnresolved, LookupFailed: the resolver's reason
  std::string refused_address;         // Blocked: the address that the rule refused
};

// The host as sent (a JSON value): empty or blank texts and falsy values are
// Empty; otherwise the trimmed text is tested itself, then each resolved
// address. A name that does not exist is AcceptedUnresolved, any other
// lookup failure LookupFailed (a name longer than the limit above too,
// without a lookup). Throws std::invalid_argument for a truthy
// non-text host.
BrokerHostCheck check_broker_host(const Json& host);

// Whether one of an Accepted check's addresses is still allowed now (an
// interface may have got it since the check), by the rule the check used.
bool broker_address_still_allowed(const BrokerHostCheck& check, const std::string& address);

// The client's text for a LookupFailed check: it names the host and the reason.
std::string broker_lookup_failure_text(const BrokerHostCheck& check);

// A port value as integer: integers, numbers cut toward zero, booleans as
// 1/0, texts of a signed decimal integer with blanks around. Nothing for any
// other value or outside 1..65535.
std::optional<int> broker_port(const Json& port);

}  // namespace quillon
