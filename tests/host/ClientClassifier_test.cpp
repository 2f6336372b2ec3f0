#include "host/ClientClassifier.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <string>

#include "host/LocalAddress.h"

namespace quillon {
namespace {

constexpr const char* kLan = "10.20.30.40";

struct Case {
  std::optional<std::string> ip;
  bool signed_in;
  std::optional<bool> disabled_external_login;
  const char* expected;
};

class ClassifyTable : public ::testing::TestWithParam<Case> {};

// Address, signed in, external login switch and expected class, e.g.
// "ip_127_0_0_1_out_login_off_local"; test names hold only [A-Za-z0-9_].
std::string case_name(const Case& c) {
  std::string ip = !c.ip ? "none" : c.ip->empty() ? "empty" : *c.ip;
  for (char& ch : ip) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  const char* login = !c.disabled_external_login ? "null" : *c.disabled_external_login ? "on" : "off";
  return "ip_" + ip + (c.signed_in ? "_in" : "_out") + "_login_" + login + "_" + c.expected;
}
// Names the case in test listings instead of a byte dump.
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

TEST_P(ClassifyTable, GivesClass) {
  const Case& c = GetParam();
  EXPECT_EQ(classify_client(c.ip, c.signed_in, c.disabled_external_login, [] { return std::string(kLan); }),
            c.expected)
      << "ip=" << c.ip.value_or("<null>") << " signed_in=" << c.signed_in
      << " disabled=" << (c.disabled_external_login ? (*c.disabled_external_login ? "on" : "off") : "null");
}

INSTANTIATE_TEST_SUITE_P(
    Classification, ClassifyTable,
    ::testing::Values(
        // Signed in: local from anywhere, no address included.
        Case{"8.8.4.4", true, false, "local"}, Case{"", true, false, "local"},
        Case{std::nullopt, true, std::nullopt, "local"}, Case{"::1", true, true, "local"},
        // The host itself.
        Case{"127.0.0.1", false, false, "local"}, Case{"127.0.1.1", false, false, "local"},
        Case{"192.168.5.1", false, false, "local"}, Case{"127.0.0.1", false, true, "local"},
        // The host's own LAN address.
        Case{kLan, false, false, "local"}, Case{kLan, false, true, "local"},
        // Hotspot network, exact prefix with its dot.
        Case{"192.168.5.23", false, false, "hotspot"}, Case{"192.168.5.254", false, std::nullopt, "hotspot"},
        Case{"192.168.50.2", false, false, "remote"}, Case{"192.168.50.2", false, true, "hotspot"},
        Case{"192.168.55.1", false, false, "remote"},
        // Loopback spelt otherwise is plain text, never local.
        Case{"::1", false, false, "remote"}, Case{"::1", false, true, "hotspot"},
        Case{"::ffff:127.0.0.1", false, false, "remote"}, Case{"127.0.0.2", false, false, "remote"},
        Case{" 127.0.0.1", false, false, "remote"},
        // No address: never local.
        Case{"", false, false, "remote"}, Case{"", false, true, "hotspot"},
        Case{std::nullopt, false, std::nullopt, "remote"}, Case{std::nullopt, false, true, "hotspot"},
        // Anyone else.
        Case{"203.0.113.9", false, false, "remote"}, Case{"203.0.113.9", false, std::nullopt, "remote"},
        Case{"203.0.113.9", false, true, "hotspot"}),
    [](const auto& info) { return case_name(info.param); });

TEST(ClassifyClient, LocalAddressAskedOnlyWhenTheFixedListMisses) {
  int calls = 0;
  auto counting = [&] {
    ++calls;
    return std::string(kLan);
  };
  classify_client(std::string("127.0.0.1"), false, false, counting);
  classify_client(std::string("1.2.3.4"), true, false, counting);
  classify_client(std::nullopt, false, false, counting);
  EXPECT_EQ(calls, 0);
  classify_client(std::string("1.2.3.4"), false, false, counting);
  classify_client(std::string("1.2.3.4"), false, false, counting);
  EXPECT_EQ(calls, 2);  // never cached
}

TEST(ClassifyClient, AFailedLookupOfTheOwnAddressMakesNobodyLocal) {
  // The lookup falls back to the loopback text; an empty result must not
  // match an empty peer address either.
  EXPECT_EQ(classify_client(std::string(""), false, false, [] { return std::string(); }), "remote");
  EXPECT_EQ(classify_client(std::string("127.0.0.1"), false, false, [] { return std::string("127.0.0.1"); }),
            "local");
}

TEST(LocalAddress, RouteTowardLoopbackIsLoopback) {
  EXPECT_EQ(get_local_address("127.0.0.1", 80), "127.0.0.1");
}

TEST(LocalAddress, BadProbeFallsBackToLoopback) {
  for (const char* probe : {"", "not an address", "999.1.1.1", "::1"}) {
    EXPECT_EQ(get_local_address(probe, 80), "127.0.0.1") << probe;
  }
  EXPECT_EQ(get_local_address("127.0.0.1", 0), "127.0.0.1");
  EXPECT_EQ(get_local_address("127.0.0.1", 70000), "127.0.0.1");
}

}  // namespace
}  // namespace quillon
