/*
 * Checks how a caller's address, the web page behind the call and the sign-in combine into the
 * level "local", "hotspot" or "remote". judge_site first compares the browser's headers with the
 * unit's own names and ports, and who_may_call then weighs that verdict together with the address
 * and the login flags. Other tests cover the exemption by address, the warning about foreign
 * pages, and the splitting and matching of host names.
 */
#include "host/WhoMayCall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quillon {
namespace {

constexpr int kApi = 8100;
constexpr int kWs = 8001;
const char* kLoopback = "127.0.0.1";
const char* kHotspot = "192.168.5.20";
// This address belongs to a range reserved for documentation, so it can stand for any caller from
// outside.
const char* kRemote = "203.0.113.9";

// A page counts as the unit's own only by name and port together. The ports are the given front
// port plus the API and WebSocket ports; the names are one configured name plus addresses from a
// callback, so the result does not depend on the interfaces of the test host.
OwnWebOrigins own_with_front(int frontPort) {
  return OwnWebOrigins{{frontPort, kApi, kWs},
                       UnitNames({"gateway.example"}, [] { return std::vector<std::string>{"10.1.2.3", "fe80::1"}; })};
}

// An origin of nullopt means that no Origin header came, which is a different case from the text
// "null" that browsers send for pages without a usable origin.
struct CallCase {
  const char* what;
  const char* ip;
  int frontPort;
  std::optional<std::string> origin;
  std::string fetchSite;
  bool signedIn;
  bool disabledExternalLogin;
  const char* expected;
};

// Address class × page (none, the unit's own front at 80 and at a fallback
// port, another site, "null", Sec-Fetch-Site cross-site) × sign-in.
const CallCase kCalls[] = {
    {"script from loopback", kLoopback, 80, std::nullopt, "", false, false, "local"},
    {"script from hotspot", kHotspot, 80, std::nullopt, "", false, false, "hotspot"},
    {"script from outside", kRemote, 80, std::nullopt, "", false, false, "remote"},
    {"script from outside, signed in", kRemote, 80, std::nullopt, "", true, false, "local"},
    {"script from outside, external login off", kRemote, 80, std::nullopt, "", false, true, "hotspot"},
    {"own front at 80 from loopback", kLoopback, 80, "http://127.0.0.1", "same-origin", false, false, "local"},
    {"own front at 80 from hotspot", kHotspot, 80, "http://192.168.5.1", "same-origin", false, false, "hotspot"},
    {"own front at 80 from outside", kRemote, 80, "http://gateway.example", "", false, false, "remote"},
    {"own front at 80 from outside, signed in", kRemote, 80, "http://gateway.example", "", true, false, "local"},
    {"own front at 3000 from loopback", kLoopback, 3000, "http://localhost:3000", "same-site", false, false, "local"},
    {"own front at 3000 by LAN address", "10.1.2.3", 3000, "http://10.1.2.3:3000", "", false, false, "local"},
    {"own front at 3000 by IPv6 address", kLoopback, 3000, "http://[FE80::1]:3000", "", false, false, "local"},
    {"own API port page", kLoopback, 80, "http://127.0.0.1:8100", "", false, false, "local"},
    {"port 3000 while the front is on 80", kLoopback, 80, "http://127.0.0.1:3000", "same-site", false, false,
     "remote"},
    {"other port of loopback", kLoopback, 3000, "http://127.0.0.1:8080", "same-site", false, false, "remote"},
    {"other port of loopback, signed in", kLoopback, 3000, "http://127.0.0.1:8080", "same-site", true, false,
     "local"},
    {"other port from hotspot", kHotspot, 80, "http://192.168.5.1:8080", "", false, false, "remote"},
    {"rebinding name on the front port", kLoopback, 3000, "http://evil.example:3000", "same-origin", false, false,
     "remote"},
    {"foreign site, external login off", kRemote, 80, "https://evil.example", "cross-site", false, true, "remote"},
    {"foreign site from loopback, external login off", kLoopback, 80, "https://evil.example", "", false, true,
     "remote"},
    {"null origin from loopback", kLoopback, 80, "null", "cross-site", false, false, "remote"},
    {"null origin, signed in", kLoopback, 80, "null", "", true, false, "local"},
    {"file scheme page", kLoopback, 80, "file://", "", false, false, "remote"},
    {"junk origin", kLoopback, 80, "http://127.0.0.1:80:80", "", false, false, "remote"},
    {"credentials in origin", kLoopback, 80, "http://evil@127.0.0.1", "", false, false, "remote"},
    {"cross-site without origin from loopback", kLoopback, 80, std::nullopt, "cross-site", false, false, "remote"},
    {"cross-site in capitals from hotspot", kHotspot, 80, std::nullopt, "Cross-Site", false, false, "remote"},
    {"cross-site with own origin", kLoopback, 80, "http://127.0.0.1", "cross-site", false, false, "remote"},
    {"same-site without origin from loopback", kLoopback, 80, std::nullopt, "same-site", false, false, "local"},
};

class CallTable : public ::testing::TestWithParam<CallCase> {};

// The front port decides some rows: a page at port 3000 called from loopback gives "local" while
// the front is on 3000, but "remote" while it is on 80. Sign-in gives "local" in each row that has
// it, even for a foreign origin. Switching external login off raises a plain outside script to
// "hotspot", yet leaves a foreign page at "remote".
TEST_P(CallTable, AdmitsAtItsLevel) {
  const CallCase& c = GetParam();
  const CallerSite site = judge_site(BrowserHeaders{c.origin, c.fetchSite}, own_with_front(c.frontPort));
  EXPECT_EQ(who_may_call(std::string(c.ip), c.signedIn, c.disabledExternalLogin, site, [] { return "10.1.2.3"; }),
            c.expected)
      << c.what;
}

// The generated test names carry only an index, so the failure message prints the row's
// description.
INSTANTIATE_TEST_SUITE_P(Doors, CallTable, ::testing::ValuesIn(kCalls));

TEST(WhoMayCall, OnlyTheExactListIsExemptByAddress) {
  EXPECT_TRUE(exempt_by_address("127.0.0.1", CallerSite::noOrigin));
  EXPECT_TRUE(exempt_by_address("127.0.1.1", CallerSite::noOrigin));
  EXPECT_TRUE(exempt_by_address("192.168.5.7", CallerSite::ownSite));
  EXPECT_FALSE(exempt_by_address("127.0.0.15", CallerSite::noOrigin));
  EXPECT_FALSE(exempt_by_address("127.0.0.10", CallerSite::noOrigin));
  // A foreign page open in a browser on the unit also calls from loopback, so the verdict on the
  // site has to override the address.
  EXPECT_FALSE(exempt_by_address("127.0.0.1", CallerSite::otherSite));
  EXPECT_FALSE(exempt_by_address("192.168.5.7", CallerSite::otherSite));
}

TEST(WhoMayCall, WarningIsOneEscapedCappedLine) {
  // The origin is text chosen by the caller. Unescaped, its line break would start a second log
  // line, and its 5000 extra characters would fill the log.
  const std::string line =
      other_site_warning("HTTP API", BrowserHeaders{"http://x\r\nforged line" + std::string(5000, 'a'), ""}, "127.0.0.1");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_LT(line.size(), 600u);
}

struct HostCase {
  const char* authority;
  bool names;
};

class HostTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostTable, NamesTheUnitOrNot) {
  const HostCase& c = GetParam();
  // The capitals and the final dot are deliberate: "GATEWAY.example" and "site.test" must still
  // match these two names.
  UnitNames names({"Gateway.Example", "site.test."}, [] { return std::vector<std::string>{"10.1.2.3", "fe80::1"}; });
  auto split = split_authority(c.authority, 80);
  // The expected value is false both for text that does not split into host and port and for a
  // well-formed name that is not the unit's; names_unit is asked only after a successful split.
  EXPECT_EQ(split && names.names_unit(split->first), c.names) << c.authority;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostTable,
                         ::testing::Values(HostCase{"127.0.0.1:3000", true}, HostCase{"127.0.0.1", true},
                                           HostCase{"127.3.4.5:80", true}, HostCase{"localhost:3000", true},
                                           HostCase{"LOCALHOST.", true}, HostCase{"[::1]:3000", true},
                                           HostCase{"192.168.5.1", true}, HostCase{"10.1.2.3:8080", true},
                                           HostCase{"[fe80:0::1]", true}, HostCase{"gateway.example:3000", true},
                                           HostCase{"GATEWAY.example", true}, HostCase{"site.test", true},
                                           HostCase{"evil.example:3000", false}, HostCase{"10.1.2.4", false},
                                           HostCase{"localhost.evil.example", false},
                                           HostCase{"evil.localhost.example", false}, HostCase{"", false},
                                           HostCase{"127.0.0.1:99999", false}, HostCase{"::1", false},
                                           HostCase{"a b", false}, HostCase{"user@127.0.0.1", false},
                                           HostCase{"127.0.0.1:", false}));

// The host comes back in lower case and without IPv6 brackets. The second argument is used only
// when the text has no port: "Gateway.Example:3000" gives 3000, not 80.
TEST(UnitNames, SplitGivesHostAndPort) {
  EXPECT_EQ(split_authority("Gateway.Example:3000", 80), std::make_pair(std::string("gateway.example"), 3000));
  EXPECT_EQ(split_authority("[::1]", 443), std::make_pair(std::string("::1"), 443));
  EXPECT_EQ(split_authority("host", 80), std::make_pair(std::string("host"), 80));
}

// This reads the real interfaces of the test host, so loopback is the only address it can expect.
TEST(UnitNames, OwnInterfacesIncludeLoopback) {
  auto addresses = own_interface_addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

}  // namespace
}  // namespace quillon
