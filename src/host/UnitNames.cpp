#include "host/UnitNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "host/ClientClassifier.h"
#include "host/RecentLocalAddress.h"

namespace quillon {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The canonical text of an IP literal, or nothing when `host` is none.
std::optional<std::string> canonical_address(const std::string& host, bool* loopback) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text);
  }
  return std::nullopt;
}

std::string host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return lower(name);
}

std::vector<std::string> recent_interface_addresses() {
  // Joined into one text so the one-second cache of the own address serves.
  static RecentLocalAddress recent(
      [] {
        std::string joined;
        for (const auto& address : own_interface_addresses()) joined += address + " ";
        return joined;
      },
      host_clock(), 1.0);
  std::vector<std::string> out;
  std::istringstream words(recent.get());
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

}  // namespace

std::vector<std::string> own_interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  for (ifaddrs* it = raw; it; it = it->ifa_next) {
    if (!it->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

std::optional<std::pair<std::string, int>> split_authority(std::string_view authority, int defaultPort) {
  if (authority.empty() || authority.size() > 255) return std::nullopt;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':') != colon) return std::nullopt;  // a bare IPv6 address needs brackets
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  int number = defaultPort;
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    number = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number > 65535) return std::nullopt;
  }
  std::string name = lower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return std::make_pair(std::move(name), number);
}

UnitNames::UnitNames(std::vector<std::string> names, std::function<std::vector<std::string>()> addresses)
    : addresses_(addresses ? std::move(addresses) : recent_interface_addresses) {
  for (auto& name : names) {
    std::string clean = lower(name);
    if (clean.size() > 1 && clean.back() == '.') clean.pop_back();
    if (!clean.empty()) names_.push_back(std::move(clean));
  }
}

bool UnitNames::names_unit(const std::string& host) const {
  if (host.empty()) return false;
  bool loopback = false;
  if (auto address = canonical_address(host, &loopback)) {
    if (loopback) return true;
    for (const char* own : kLoopbackIps) {
      if (*address == own) return true;
    }
    for (const auto& own : addresses_()) {
      bool ignored = false;
      if (canonical_address(own, &ignored) == address) return true;
    }
    return false;
  }
  const std::string name = lower(host);
  if (name == "localhost") return true;
  const std::string own = host_name();
  if (!own.empty() && (name == own || name == own + ".local")) return true;
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

}  // namespace quillon
