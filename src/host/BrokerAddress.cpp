#include "host/BrokerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/Trim.h"
#include "host/UnitNames.h"

namespace quillon {
namespace {

std::mutex resolver_mutex;  // guards both slots
std::shared_ptr<const BrokerResolver> resolver_slot;
std::shared_ptr<const BrokerAddressView> address_view_slot;

using AddressBytes = std::array<unsigned char, 16>;

// An address in its IPv6 form (IPv4 as IPv4-mapped), so that every text form
// of one address compares equal.
std::optional<AddressBytes> address_bytes(const std::string& text) {
  AddressBytes out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, 16);
  return out;
}

// Past this many bytes a host is shown cut.
constexpr std::size_t kShownHostBytes = 64;

// Outside text in a reply or log line: quoted, and on one line.
std::string quoted_name(const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return to_reply_text(Json(name));
  }
  return "'" + name + "'";
}

bool blocked_v4(std::uint32_t host_order) {
  if ((host_order >> 24) == 127) return true;                 // 127.0.0.0/8
  if ((host_order >> 16) == ((169u << 8) | 254u)) return true;  // 169.254.0.0/16
  if (host_order == 0) return true;                           // 0.0.0.0
  return host_order == ((192u << 24) | (168u << 16) | (5u << 8) | 1u);  // the hotspot's own address
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // each address once, not once per socket type
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA) throw BrokerNameUnresolved(gai_strerror(rc));
  if (rc == EAI_SYSTEM) throw std::runtime_error(std::string(gai_strerror(rc)) + ": " + std::strerror(errno));
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (!where || !::inet_ntop(a->ai_family, where, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  return out;
}

std::vector<std::string> resolve(const std::string& host) {
  std::shared_ptr<const BrokerResolver> hook;
  {
    std::lock_guard lock(resolver_mutex);
    hook = resolver_slot;
  }
  return hook ? (*hook)(host) : system_resolve(host);
}

}  // namespace

std::string broker_host_too_long_text(std::size_t size) {
  return "Invalid MQTT broker host: a name of at most " + std::to_string(kBrokerHostBytesLimit) +
         " bytes or an IP address is expected (" + std::to_string(size) + " bytes given)";
}

std::string shown_broker_host(const std::string& host) {
  if (host.size() <= kShownHostBytes) return quoted_name(host);
  // Cut on a character's first byte, so the shown part stays UTF-8.
  std::size_t cut = kShownHostBytes;
  while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
  return quoted_name(host.substr(0, cut)) + "... (" + std::to_string(host.size()) + " bytes)";
}

void set_broker_resolver(BrokerResolver resolver) {
  auto next = resolver ? std::make_shared<const BrokerResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(resolver_mutex);
  resolver_slot = std::move(next);
}

void set_broker_address_view(BrokerAddressView view) {
  auto next = view ? std::make_shared<const BrokerAddressView>(std::move(view)) : nullptr;
  std::lock_guard lock(resolver_mutex);
  address_view_slot = std::move(next);
}

bool is_own_interface_address(const std::string& ip_text) {
  const auto wanted = address_bytes(ip_text);
  if (!wanted) return false;
  for (const std::string& own : own_interface_addresses()) {
    if (address_bytes(own) == wanted) return true;
  }
  return false;
}

bool is_refused_broker_address(const std::string& ip_text) {
  std::shared_ptr<const BrokerAddressView> view;
  {
    std::lock_guard lock(resolver_mutex);
    view = address_view_slot;
  }
  const std::string seen = view ? (*view)(ip_text) : ip_text;
  return is_blocked_broker_ip(seen) || is_own_interface_address(seen);
}

bool is_blocked_broker_ip(const std::string& ip_text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, ip_text.c_str(), &v4) == 1) return blocked_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, ip_text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::uint32_t embedded = 0;
    std::memcpy(&embedded, &v6.s6_addr[12], 4);
    return blocked_v4(ntohl(embedded));
  }
  return false;
}

BrokerHostCheck check_broker_host(const Json& host) {
  BrokerHostCheck check;
  if (!json_truthy(host)) return check;
  if (!host.is_string()) throw std::invalid_argument(std::string("the MQTT broker host must be a text, not ") + host.type_name());
  check.name = trim(host.get<std::string>());
  if (check.name.empty()) return check;
  auto refuse = [&check](const std::string& address) {
    check.verdict = BrokerHostVerdict::Blocked;
    check.refused_address = address;
    check.addresses.clear();
    return check;
  };
  if (address_bytes(check.name)) {
    // An address given as such is never seen through the test view.
    if (is_blocked_broker_ip(check.name) || is_own_interface_address(check.name)) return refuse(check.name);
    check.verdict = BrokerHostVerdict::Accepted;
    check.addresses = {check.name};
    return check;
  }
  if (check.name.size() > kBrokerHostBytesLimit) {
    check.verdict = BrokerHostVerdict::LookupFailed;
    check.lookup_failure = "the name is longer than " + std::to_string(kBrokerHostBytesLimit) + " bytes";
    return check;
  }
  try {
    check.addresses = resolve(check.name);
  } catch (const BrokerNameUnresolved& e) {
    check.verdict = BrokerHostVerdict::AcceptedUnresolved;
    check.lookup_failure = e.what();
    return check;
  } catch (const std::runtime_error& e) {
    check.verdict = BrokerHostVerdict::LookupFailed;
    check.lookup_failure = e.what();
    return check;
  }
  for (const auto& address : check.addresses) {
    if (is_refused_broker_address(address)) return refuse(address);
  }
  if (check.addresses.empty()) {
    check.verdict = BrokerHostVerdict::AcceptedUnresolved;
    check.lookup_failure = "the name has no address";
    return check;
  }
  check.verdict = BrokerHostVerdict::Accepted;
  return check;
}

bool broker_address_still_allowed(const BrokerHostCheck& check, const std::string& address) {
  // An address given as such is never seen through the test view.
  if (address_bytes(check.name)) return !is_blocked_broker_ip(address) && !is_own_interface_address(address);
  return !is_refused_broker_address(address);
}

std::string broker_lookup_failure_text(const BrokerHostCheck& check) {
  return "MQTT broker host " + shown_broker_host(check.name) + " could not be looked up: " + check.lookup_failure;
}

std::optional<int> broker_port(const Json& port) {
  long long value = 0;
  if (port.is_boolean()) {
    value = port.get<bool>() ? 1 : 0;
  } else if (port.is_number_integer()) {
    value = port.get<long long>();
  } else if (port.is_number_unsigned()) {
    auto u = port.get<unsigned long long>();
    if (u > 65535) return std::nullopt;
    value = static_cast<long long>(u);
  } else if (port.is_number_float()) {
    double d = std::trunc(port.get<double>());
    if (!std::isfinite(d) || d < 1 || d > 65535) return std::nullopt;
    value = static_cast<long long>(d);
  } else if (port.is_string()) {
    const std::string text = trim(port.get<std::string>());
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size() || text.size() - i > 18) return std::nullopt;
    for (; i < text.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
  } else {
    return std::nullopt;
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace quillon
