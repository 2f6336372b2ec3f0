/*
 * Collects what the beacon says about its host: a serial, the system's name and the IPv4
 * interfaces. The serial is the hardware address of the first physical interface with a usable
 * one, or a random number in the same form. The interface list comes from getifaddrs, with a
 * single primary address as the fallback when that fails. Failures are mostly logged and replaced
 * by a fallback value, so a beacon can still be built.
 */
#include "links/BeaconHostFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "host/LocalAddress.h"

namespace quillon {

namespace {

std::optional<std::string> dotted(const sockaddr* address) {
  // getifaddrs may list an interface with no address at all, so null is an expected input here.
  if (!address || address->sa_family != AF_INET) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

// Exactly six pairs: an InfiniBand address's first six would not be its own.
std::optional<unsigned long long> parse_hardware_address(const std::string& text) {
  unsigned int b[6];
  int used = 0;
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &used) != 6 ||
      used != 17) {
    return std::nullopt;
  }
  unsigned long long node = 0;
  // Each octet shifts the earlier ones up by 8 bits, so "02:00:00:00:00:01" becomes
  // 0x020000000001.
  for (unsigned int octet : b) node = (node << 8) | octet;
  // An all-zero address identifies no hardware, so the search moves on to the next interface.
  if (node == 0) return std::nullopt;
  return node;
}

}  // namespace

std::optional<unsigned long long> BeaconHostFacts::physical_hardware_node(const std::filesystem::path& net_class) {
  std::error_code ec;
  std::vector<std::filesystem::path> physical;
  // If the folder cannot be opened, ec is set and the loop has no rounds, which ends in none
  // rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(net_class, ec)) {
    // Bridges, veths, tunnels and loopback have no device behind them; they
    // come and go, so their addresses would not name the host for long.
    std::error_code link_ec;
    // symlink_status looks at the "device" link itself, without following it to its target.
    if (std::filesystem::exists(std::filesystem::symlink_status(entry.path() / "device", link_ec))) {
      physical.push_back(entry.path());
    }
  }
  // By name, so every start takes the same one.
  std::sort(physical.begin(), physical.end());
  for (const auto& folder : physical) {
    std::ifstream in(folder / "address");
    std::string text;
    if (in >> text) {
      if (auto node = parse_hardware_address(text)) return node;
    }
  }
  return std::nullopt;
}

unsigned long long BeaconHostFacts::random_node() {
  // A static local is set once, so the number stays the same for the life of the process; the next
  // run draws another.
  static const unsigned long long node = [] {
    std::random_device source;
    unsigned long long random = (static_cast<unsigned long long>(source()) << 32 | source()) & 0xFFFFFFFFFFFFULL;
    // Bit 40 is the lowest bit of the first octet, so 02 becomes 03. An interface's own address
    // does not have it set, so the random number cannot equal a real one.
    return random | (1ULL << 40);  // the multicast bit of the first octet
  }();
  return node;
}

unsigned long long BeaconHostFacts::node_number() const {
  if (auto found = physical_hardware_node(net_class_)) return *found;
  log().warning("No physical network interface under " + net_class_.string() +
                ": the machine serial is a random one");
  return random_node();
}

std::string BeaconHostFacts::serial_from_node(unsigned long long node) {
  // Six pairs and five colons make 17 characters, plus the closing zero. This reverses
  // parse_hardware_address: 0x020000000001 gives "02:00:00:00:00:01".
  char text[18];
  std::snprintf(text, sizeof text, "%02llx:%02llx:%02llx:%02llx:%02llx:%02llx", (node >> 40) & 0xFF,
                (node >> 32) & 0xFF, (node >> 24) & 0xFF, (node >> 16) & 0xFF, (node >> 8) & 0xFF, node & 0xFF);
  return text;
}

std::string BeaconHostFacts::get_machine_serial() const {
  try {
    // The random source may throw when there is no physical interface; the serial is then
    // "unknown".
    return serial_from_node(node_number());
  } catch (const std::exception& e) {
    log().warning("Could not get machine serial: " + std::string(e.what()));
    return "unknown";
  }
}

std::string BeaconHostFacts::get_platform_info() {
  utsname name{};
  if (::uname(&name) != 0) return "";
  const std::string system = name.sysname;
  return system == "Darwin" ? "macOS" : system;
}

std::string BeaconHostFacts::get_local_ip() const { return get_local_address(); }

std::vector<InterfaceEntry> BeaconHostFacts::get_all_local_ips() const {
  std::vector<InterfaceEntry> entries;
  try {
    log().info("general", "Detecting interfaces from the host's network interface list");
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) throw std::runtime_error(std::string("getifaddrs: ") + std::generic_category().message(errno));
    // The list is freed on every way out, exceptions included.
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, ::freeifaddrs);
    for (ifaddrs* it = raw; it; it = it->ifa_next) {
      const std::string name = it->ifa_name ? it->ifa_name : "";
      // An exception for one interface is logged here and costs only that entry, not the rest of
      // the list.
      try {
        auto address = dotted(it->ifa_addr);
        if (!address) continue;  // not IPv4
        std::optional<std::string> broadcast;
        // The flag must be tested first: on a point-to-point link the same field holds the peer's
        // address, not a broadcast one.
        if (it->ifa_flags & IFF_BROADCAST) broadcast = dotted(it->ifa_broadaddr);
        log().info("general", "Found interface " + name + ": " + *address + " (broadcast: " +
                                  broadcast.value_or("None") + ")");
        if (address->empty()) continue;
        if (address->rfind("127.", 0) == 0) {
          log().info("general", "Skipping loopback interface " + name + ": " + *address);
          continue;
        }
        // An interface with several IPv4 addresses gets one entry for each.
        entries.push_back({name, *address, broadcast});
      } catch (const std::exception& e) {
        log().warning("Error processing interface " + name + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    log().error("Error getting all local IPs: " + std::string(e.what()));
    const std::string primary = get_local_ip();
    // A loopback result means no usable address was found, so the list stays empty.
    if (primary != "127.0.0.1") entries.push_back({"primary", primary, std::nullopt});
  }
  log().info("general", "Total interfaces detected: " + std::to_string(entries.size()));
  return entries;
}

std::string BeaconHostFacts::entries_text(const std::vector<InterfaceEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out += ", ";
    out += "('" + e.interface_name + "', '" + e.ip_address + "', " +
           (e.broadcast_address ? "'" + *e.broadcast_address + "'" : std::string("None")) + ")";
  }
  return out + "]";
}

}  // namespace quillon
