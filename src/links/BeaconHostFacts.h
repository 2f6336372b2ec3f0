#pragma once
// What the presence beacon tells about its host: the IPv4 interfaces with
// their broadcast addresses, the primary address, a machine serial from the
// hardware address of a physical interface and the system's name. Nothing is
// cached but the random stand-in address; no call reports a failure to its
// caller.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Logger.h"

namespace quillon {

struct InterfaceEntry {
  std::string interface_name;
  std::string ip_address;
  std::optional<std::string> broadcast_address;
  bool operator==(const InterfaceEntry&) const = default;
};

class BeaconHostFacts {
 public:
  // `net_class`: the kernel's network interface folder (a fixture in tests).
  explicit BeaconHostFacts(LoggerClass* log = nullptr, std::filesystem::path net_class = "/sys/class/net")
      : log_(log), net_class_(std::move(net_class)) {}

  // The host's IPv4 interface entries without loopback addresses; may be empty.
  std::vector<InterfaceEntry> get_all_local_ips() const;
  // The address on the route outward, "127.0.0.1" when there is none.
  std::string get_local_ip() const;
  // The hardware address as "00:1a:2b:3c:4d:5e", or "unknown".
  std::string get_machine_serial() const;
  // "Linux", "Windows", "macOS" or the system's own name.
  static std::string get_platform_info();

  // The 48-bit node number: the hardware address of a physical interface,
  // else the process's random number with the multicast bit set.
  unsigned long long node_number() const;
  // The address of the physical interface (one with a device behind it) of
  // the lowest name, whatever virtual interfaces there are; none without one.
  static std::optional<unsigned long long> physical_hardware_node(const std::filesystem::path& net_class);
  // Made once per process.
  static unsigned long long random_node();
  static std::string serial_from_node(unsigned long long node);
  // Python's repr of the entry list, as the cycle's log line shows it.
  static std::string entries_text(const std::vector<InterfaceEntry>& entries);

 private:
  LoggerClass& log() const { return log_ ? *log_ : logger(); }
  LoggerClass* log_;
  std::filesystem::path net_class_;
};

}  // namespace quillon
