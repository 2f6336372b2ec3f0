#include "core/Trim.h"
#include "host/BrokerAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace quillon {
namespace {

std::mutex resolver_mutex;  // guards both slots
std::shared_ptr<const BrokerResolver> resolver_slot;
std::shared_ptr<const BrokerPeerView> peer_view_slot;

bool blocked_v4(std::uint32_t host_order) {
  if ((host_order >> 24) == 127) return true;                 // 127.0.0.0/8
  if ((host_order >> 16) == ((169u << 8) | 254u)) return true;  // 169.254.0.0/16
  if (host_order == 0) return true;                           // 0.0.0.0
  return host_order == ((192u << 24) | (168u << 16) | (5u << 8) | 1u);  // the hotspot's own address
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA) throw BrokerNameUnresolved(gai_strerror(rc));
  if (rc != 0) throw std::runtime_error(std::string("name lookup failed: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (a->ai_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (where && ::inet_ntop(a->ai_family, where, text, sizeof text)) out.emplace_back(text);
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

void set_broker_resolver(BrokerResolver resolver) {
  auto next = resolver ? std::make_shared<const BrokerResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(resolver_mutex);
  resolver_slot = std::move(next);
}

void set_broker_peer_view(BrokerPeerView view) {
  auto next = view ? std::make_shared<const BrokerPeerView>(std::move(view)) : nullptr;
  std::lock_guard lock(resolver_mutex);
  peer_view_slot = std::move(next);
}

std::string socket_peer_address(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = nullptr;
  if (peer.ss_family == AF_INET) where = &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr;
  if (peer.ss_family == AF_INET6) where = &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
  if (!where || !::inet_ntop(peer.ss_family, where, text, sizeof text)) return "";
  return text;
}

bool is_blocked_broker_peer(const std::string& peer_text) {
  std::shared_ptr<const BrokerPeerView> view;
  {
    std::lock_guard lock(resolver_mutex);
    view = peer_view_slot;
  }
  return is_blocked_broker_ip(view ? (*view)(peer_text) : peer_text);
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

BrokerHostVerdict check_broker_host(const Json& host) {
  if (!json_truthy(host)) return BrokerHostVerdict::Empty;
  if (!host.is_string()) throw std::invalid_argument(std::string("the MQTT broker host must be a text, not ") + host.type_name());
  const std::string name = trim(host.get<std::string>());
  if (name.empty()) return BrokerHostVerdict::Empty;
  if (is_blocked_broker_ip(name)) return BrokerHostVerdict::Blocked;
  std::vector<std::string> addresses;
  try {
    addresses = resolve(name);
  } catch (const BrokerNameUnresolved&) {
    return BrokerHostVerdict::AcceptedUnresolved;
  }
  for (const auto& address : addresses) {
    if (is_blocked_broker_ip(address)) return BrokerHostVerdict::Blocked;
  }
  return BrokerHostVerdict::Accepted;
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
