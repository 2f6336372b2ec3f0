/*
 * Checks which broker hosts and ports are accepted, from literal addresses through names and their
 * resolved addresses to port values of several JSON types. Host checks pass through two
 * replaceable hooks, a resolver and an address view, which keep their setting until replaced. A
 * test that sets one therefore has to clear it before it ends, or later tests judge different
 * data. One test also changes the loopback interface of the machine and needs root for that part.
 */
#include "host/BrokerAddress.h"

#include "core/Subprocess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace quillon {
namespace {

TEST(BrokerAddress, BlocksTheUnitItselfInEveryForm) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},        {"127.20.30.40", true},      {"127.255.255.255", true},
      {"0.0.0.0", true},          {"169.254.10.20", true},     {"192.168.5.1", true},
      {"::1", true},              {"::", true},                {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true}, {"::ffff:192.168.5.1", true},
      {"192.168.5.2", false},     {"128.0.0.1", false},        {"126.255.255.255", false},
      {"169.253.1.1", false},     {"10.0.0.1", false},         {"2001:db8::1", false},
      {"::ffff:10.0.0.1", false}, {"broker.example", false},   {"127.1", false},
      {"fe80::1", true},          {"fe80::abcd:1%2", false},   {"febf:ffff::1", true},
      {"fec0::1", false},         {"fe7f::1", false},          {"FE80::1", true},
      {"", false},                {"1.2.3.4.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_broker_ip(c.ip), c.blocked) << c.ip;
}

// `ip addr <verb> <address>/32 dev lo`; false when it cannot be run or fails.
bool loopback_address(const char* verb, const std::string& address) {
  // The first executable path decides the result; a failed command does not move on to the next
  // path.
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (::access(ip, X_OK) != 0) continue;
    const CommandResult r = run_command({ip, "addr", verb, address + "/32", "dev", "lo"}, std::chrono::seconds(10));
    return r.started && r.exit_status == 0;
  }
  return false;
}

// Clears the resolver on scope exit, also when an ASSERT or an exception leaves the test early. It
// does not bring back an earlier resolver, so hooks must not be nested.
class ResolverHook {
 public:
  explicit ResolverHook(BrokerResolver r) { set_broker_resolver(std::move(r)); }
  ~ResolverHook() { set_broker_resolver({}); }
};

TEST(BrokerAddress, TheUnitsInterfaceAddressesAreReadAtEachCheck) {
  // 198.18.0.0/15 is a benchmarking net: no host here has it until the test
  // puts it on an interface.
  const std::string address = "198.18.77.1";
  EXPECT_FALSE(is_own_interface_address(address));
  EXPECT_FALSE(is_refused_broker_address(address));
  // Without root the short circuit keeps the ip command from being run at all; the two checks
  // above still count.
  if (::geteuid() != 0 || !loopback_address("add", address)) {
    GTEST_SKIP() << "adding an interface address needs root and the ip tool";
  }
  EXPECT_TRUE(is_own_interface_address(address));
  EXPECT_TRUE(is_own_interface_address("::ffff:198.18.77.1"));
  EXPECT_TRUE(is_refused_broker_address(address));
  // The public address comes first, so a check that stopped at the first result would miss the
  // unit's own address.
  ResolverHook hook([](const std::string&) -> std::vector<std::string> { return {"203.0.113.9", "198.18.77.1"}; });
  const BrokerHostCheck check = check_broker_host("own.test");
  EXPECT_EQ(check.verdict, BrokerHostVerdict::Blocked);
  EXPECT_EQ(check.refused_address, address);
  // The EXPECTs since the add do not leave the test on failure, so this removal is still reached;
  // an ASSERT among them could leave the address on lo.
  ASSERT_TRUE(loopback_address("del", address));
  EXPECT_FALSE(is_refused_broker_address(address));
  EXPECT_EQ(check_broker_host("own.test").verdict, BrokerHostVerdict::Accepted);
}

TEST(BrokerAddress, TheTestViewChangesWhatTheRuleSees) {
  EXPECT_TRUE(is_refused_broker_address("127.0.0.1"));
  set_broker_address_view([](const std::string& a) { return a == "127.0.0.1" ? "203.0.113.7" : a; });
  EXPECT_FALSE(is_refused_broker_address("127.0.0.1"));
  EXPECT_TRUE(is_refused_broker_address("::1"));
  set_broker_address_view({});
  EXPECT_TRUE(is_refused_broker_address("127.0.0.1"));
}

TEST(BrokerAddress, JudgesTheHostAndEveryAddressItResolvesTo) {
  // The exception type matters: BrokerNameUnresolved ends as AcceptedUnresolved, while the
  // runtime_error of broken.test ends as LookupFailed.
  ResolverHook hook([](const std::string& host) -> std::vector<std::string> {
    if (host == "public.test") return {"203.0.113.7", "2001:db8::7"};
    if (host == "sneaky.test") return {"203.0.113.8", "::ffff:127.0.0.1"};
    if (host == "broken.test") throw std::runtime_error("Temporary failure in name resolution");
    throw BrokerNameUnresolved("no such name");
  });
  struct Case {
    Json host;
    BrokerHostVerdict verdict;
  } cases[] = {
      {"public.test", BrokerHostVerdict::Accepted},
      {"  public.test  ", BrokerHostVerdict::Accepted},
      {"sneaky.test", BrokerHostVerdict::Blocked},
      {" 127.0.0.1 ", BrokerHostVerdict::Blocked},
      {"missing.test", BrokerHostVerdict::AcceptedUnresolved},
      {"", BrokerHostVerdict::Empty},
      {" \t ", BrokerHostVerdict::Empty},
      {0, BrokerHostVerdict::Empty},
      {false, BrokerHostVerdict::Empty},
      {nullptr, BrokerHostVerdict::Empty},
  };
  for (const auto& c : cases) EXPECT_EQ(check_broker_host(c.host).verdict, c.verdict) << c.host;
  const BrokerHostCheck accepted = check_broker_host("  public.test  ");
  EXPECT_EQ(accepted.name, "public.test");
  EXPECT_EQ(accepted.addresses, (std::vector<std::string>{"203.0.113.7", "2001:db8::7"}));
  // The hook would throw for this literal, so the reported address has to come from the host text
  // itself.
  EXPECT_EQ(check_broker_host("203.0.113.1").addresses, std::vector<std::string>{"203.0.113.1"});
  EXPECT_EQ(check_broker_host("sneaky.test").refused_address, "::ffff:127.0.0.1");
  const BrokerHostCheck failed = check_broker_host(" broken.test");
  EXPECT_EQ(failed.verdict, BrokerHostVerdict::LookupFailed);
  EXPECT_EQ(broker_lookup_failure_text(failed),
            "MQTT broker host 'broken.test' could not be looked up: Temporary failure in name resolution");
  // Zero, false and null count as an empty host, but another number is an error.
  EXPECT_THROW(check_broker_host(5), std::invalid_argument);
}

// No hook is set here, so the result depends on the machine resolving localhost to a loopback
// address.
TEST(BrokerAddress, SystemLookupSeesThroughLoopbackNames) {
  EXPECT_EQ(check_broker_host("localhost").verdict, BrokerHostVerdict::Blocked);
}

// Fractions are cut before the range check, so 1883.7 gives 1883 and 0.5 becomes 0 and is refused.
// Strings may have outer spaces and a sign but must be decimal throughout; one too long for an
// integer gives no port instead of throwing.
TEST(BrokerAddress, PortsAsTheSettingsActionAcceptsThem) {
  struct Case {
    Json value;
    std::optional<int> port;
  } cases[] = {
      {1883, 1883},       {1, 1},           {65535, 65535},    {0, std::nullopt},   {65536, std::nullopt},
      {-1, std::nullopt}, {"1883", 1883},   {" 1883 ", 1883},  {"+22", 22},         {"-5", std::nullopt},
      {"18a3", std::nullopt}, {"", std::nullopt}, {"0x50", std::nullopt}, {1883.7, 1883}, {0.5, std::nullopt},
      {true, 1},          {false, std::nullopt}, {Json::array(), std::nullopt}, {nullptr, std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(broker_port(c.value), c.port) << c.value;
}

}  // namespace
}  // namespace quillon
