#include "host/BrokerAddress.h"

#include <gtest/gtest.h>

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

class ResolverHook {
 public:
  explicit ResolverHook(BrokerResolver r) { set_broker_resolver(std::move(r)); }
  ~ResolverHook() { set_broker_resolver({}); }
};

TEST(BrokerAddress, TheConnectedPeerIsJudgedByTheSameRule) {
  struct Case {
    const char* peer;
    bool blocked;
  } cases[] = {{"127.0.0.1", true}, {"fe80::5", true}, {"169.254.0.9", true}, {"203.0.113.7", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_blocked_broker_peer(c.peer), c.blocked) << c.peer;
  set_broker_peer_view([](const std::string& peer) { return peer == "127.0.0.1" ? "203.0.113.7" : peer; });
  EXPECT_FALSE(is_blocked_broker_peer("127.0.0.1"));
  EXPECT_TRUE(is_blocked_broker_peer("::1"));
  set_broker_peer_view({});
  EXPECT_TRUE(is_blocked_broker_peer("127.0.0.1"));
  EXPECT_EQ(socket_peer_address(-1), "");
}

TEST(BrokerAddress, JudgesTheHostAndEveryAddressItResolvesTo) {
  ResolverHook hook([](const std::string& host) -> std::vector<std::string> {
    if (host == "public.test") return {"203.0.113.7", "2001:db8::7"};
    if (host == "sneaky.test") return {"203.0.113.8", "::ffff:127.0.0.1"};
    if (host == "broken.test") throw std::runtime_error("resolver down");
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
  for (const auto& c : cases) EXPECT_EQ(check_broker_host(c.host), c.verdict) << c.host;
  EXPECT_THROW(check_broker_host("broken.test"), std::runtime_error);
  EXPECT_THROW(check_broker_host(5), std::invalid_argument);
}

TEST(BrokerAddress, SystemLookupSeesThroughLoopbackNames) {
  EXPECT_EQ(check_broker_host("localhost"), BrokerHostVerdict::Blocked);
}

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
