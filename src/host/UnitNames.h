#pragma once
// Whether a host name, as a browser put it in a Host or Origin header,
// names this unit: one of its own addresses, its host name, "localhost", or
// a name the installation lists. A page whose name is anything else reached
// the unit through a name it does not own (DNS rebinding).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

// The host's interface addresses, IPv4 and IPv6, in their text forms.
std::vector<std::string> own_interface_addresses();

// "host[:port]" or "[v6]:port" split into the host (lower case, without
// brackets or a final dot) and the port (`defaultPort` when none is given).
// Nothing when the text is no such authority.
std::optional<std::pair<std::string, int>> split_authority(std::string_view authority, int defaultPort);

class UnitNames {
 public:
  // `names`: names of the unit besides its addresses and host name (the
  // multicast-DNS name, the installation's list). `addresses`: the host's
  // own addresses; the default looks them up at most once a second.
  explicit UnitNames(std::vector<std::string> names = {},
                     std::function<std::vector<std::string>()> addresses = {});

  // `host`: a host without port, as split_authority gives it.
  bool names_unit(const std::string& host) const;

 private:
  std::vector<std::string> names_;
  std::function<std::vector<std::string>()> addresses_;
};

}  // namespace quillon
