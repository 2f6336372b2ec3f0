// The presence beacon on loopback: the exact datagram text and members, the
// pause between cycles on virtual time, start and stop, and the host facts.
#include <gtest/gtest.h>

#include "links/AddressBroadcaster.h"
#include "links/KeptBeaconSerial.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/NetClassFolder.h"
#include "support/UdpReceiver.h"

namespace quillon::test {
namespace {

using namespace std::chrono_literals;

// Each test takes settings() as its base and changes only what it examines. The settings keep a
// raw pointer to the fixture's log and share its clock, so a broadcaster must not outlive the
// fixture; the tests hold it as a local, which is destroyed first.
struct BeaconFixture : ::testing::Test {
  BeaconSettings settings(std::vector<InterfaceEntry> entries) {
    BeaconSettings s;
    s.port = 5123;
    // Datagrams go to the port the receiver listens on. The port 5123 above is only announced, in
    // the "port" and "url" members.
    s.broadcast_port = receiver.port();
    s.web_ui_address = "http://192.168.5.1:3000";
    // The bytes c3 bc are the UTF-8 form of U+00FC, so the escaped form in the datagram can be
    // checked. A hex escape runs on as long as hex digits follow; the r ends it here, while a
    // letter from a to f would be swallowed.
    s.serial = "Z\xc3\xbcrich-7";
    s.websocket_port = 8001;
    s.version = "1.2.3";
    // Captured by value, because the parameter is gone by the time the broadcaster asks for the
    // interfaces.
    s.interfaces = [entries] { return entries; };
    s.clock = clock;
    s.log = &log;
    return s;
  }
  UdpReceiver receiver;
  // The quarter second shows that the announced timestamp is cut to whole seconds: 1700000000.25
  // goes out as 1700000000.
  std::shared_ptr<FakeClock> clock = [] {
    auto c = std::make_shared<FakeClock>(1700000000.25);
    c->set_blocking(true);  // each pause lasts until the test moves time
    return c;
  }();
  CaptureLog log;
};

TEST_F(BeaconFixture, DatagramHasTheExactTextForEachEntry) {
  auto beacon = AddressBroadcaster::create(
      settings({{"lo-a", "127.0.0.1", "127.0.0.1"}, {"lo-b", "127.0.0.3", "127.0.0.1"}}));
  beacon->start();
  const auto first = receiver.next();
  const auto second = receiver.next();
  // Stopped before the assertions, since a failed ASSERT leaves the test at once and would skip
  // the stop.
  beacon->stop();
  ASSERT_TRUE(first && second);
  const std::string platform = BeaconHostFacts::get_platform_info();
  // The text is compared whole, so the order of members, the space after each colon and comma, and
  // the escape of the non-ASCII letter are all fixed. A parsed comparison would miss a change in
  // any of these.
  EXPECT_EQ(*first,
            "{\"service\": \"Quillon\", \"address\": \"127.0.0.1\", \"interface\": \"lo-a\", "
            "\"addresses\": [\"127.0.0.1\", \"127.0.0.3\"], \"port\": 5123, \"url\": \"http://127.0.0.1:5123\", "
            "\"timestamp\": 1700000000, \"web_ui_port\": 3000, \"websocket_port\": 8001, "
            "\"serial\": \"Z\\u00fcrich-7\", \"platform\": \"" + platform + "\", \"version\": \"1.2.3\"}");
  const Json parsed = Json::parse(*second);
  EXPECT_EQ(parsed.size(), 12u);
  EXPECT_EQ(parsed["interface"], "lo-b");
  EXPECT_EQ(parsed["url"], "http://127.0.0.3:5123");
  // The list names the addresses of all entries, so it is the same in both datagrams, unlike
  // "address", "interface" and "url".
  EXPECT_EQ(parsed["addresses"], Json::parse(*first)["addresses"]);
  EXPECT_TRUE(log.has(LoggerClass::Level::Info, "  - Broadcasting on lo-a: 127.0.0.1 -> 127.0.0.1"));
  EXPECT_TRUE(log.has(LoggerClass::Level::Info,
                      "All local IPs: [('lo-a', '127.0.0.1', '127.0.0.1'), ('lo-b', '127.0.0.3', '127.0.0.1')]"));
}

// A value that is switched off is still sent, as null, so receivers find the same members in every
// datagram.
TEST_F(BeaconFixture, WebSocketAndWebFrontOffAnnounceNull) {
  BeaconSettings s = settings({{"lo", "127.0.0.1", "127.0.0.1"}});
  s.websocket_port.reset();
  s.web_ui_address = "";
  s.version.reset();
  auto beacon = AddressBroadcaster::create(s);
  beacon->start();
  const auto datagram = receiver.next();
  beacon->stop();
  ASSERT_TRUE(datagram);
  const Json parsed = Json::parse(*datagram);
  EXPECT_TRUE(parsed["websocket_port"].is_null());
  EXPECT_TRUE(parsed["web_ui_port"].is_null());
  EXPECT_TRUE(parsed["version"].is_null());
  // The raw text is searched as well, which shows that the member is really present and written as
  // null.
  EXPECT_NE(datagram->find("\"websocket_port\": null"), std::string::npos);
}

// The blocking clock makes the beacon run in steps: one cycle, then a pause that lasts until the
// test wakes it. Three datagrams therefore need exactly two wakes.
TEST_F(BeaconFixture, OneCycleThenTheIntervalOnVirtualTime) {
  BeaconSettings s = settings({{"lo", "127.0.0.1", "127.0.0.1"}});
  s.broadcast_interval = BeaconSettings{}.broadcast_interval;  // the service's 5 s
  auto beacon = AddressBroadcaster::create(s);
  beacon->start();
  ASSERT_TRUE(receiver.next());
  // These 100 ms are real time, while the beacon's pause is virtual and cannot run out by itself.
  EXPECT_FALSE(receiver.next(100ms)) << "a second datagram before the pause ended";
  ASSERT_TRUE(clock->wake_next_sleeper());
  ASSERT_TRUE(receiver.next());
  ASSERT_TRUE(clock->wake_next_sleeper());
  ASSERT_TRUE(receiver.next());
  beacon->stop();
  const auto waits = clock->sleeps();
  // Two pauses were ended by the wakes. A third may or may not have begun before the stop, so the
  // count is only a lower bound.
  ASSERT_GE(waits.size(), 2u);
  for (double w : waits) EXPECT_EQ(w, 5.0);
  EXPECT_FALSE(receiver.next(100ms)) << "a datagram after stop returned";
}

// 300 does not fit in one part of an IPv4 address, so the send for the first entry fails. The bad
// entry stands first so that the datagram from the second proves the cycle went on.
TEST_F(BeaconFixture, FailedSendSkipsOnlyItsEntry) {
  auto beacon = AddressBroadcaster::create(
      settings({{"bad", "127.0.0.9", "300.1.1.1"}, {"lo", "127.0.0.1", "127.0.0.1"}}));
  beacon->start();
  const auto datagram = receiver.next();
  beacon->stop();
  ASSERT_TRUE(datagram);
  EXPECT_EQ(Json::parse(*datagram)["interface"], "lo");
  // Exactly one error is expected, because the blocking clock holds the beacon in its first pause
  // and no second cycle can repeat it.
  EXPECT_EQ(log.count_containing("Error broadcasting on bad (127.0.0.9): "), 1);
}

TEST_F(BeaconFixture, StartTwiceWarnsAndStopTwiceIsQuiet) {
  auto beacon = AddressBroadcaster::create(settings({{"lo", "127.0.0.1", "127.0.0.1"}}));
  // A stop before any start must do nothing and log nothing; the empty log also shows that
  // create() writes no line.
  beacon->stop();
  EXPECT_TRUE(log.lines().empty());
  beacon->start();
  beacon->start();
  EXPECT_EQ(log.count_containing("Address broadcaster is already running"), 1);
  EXPECT_TRUE(beacon->is_running());
  beacon->stop();
  // The count is taken after the first stop, which does log, so that the second can be shown to
  // add nothing.
  const auto lines = log.lines().size();
  beacon->stop();
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_FALSE(beacon->is_running());
  EXPECT_TRUE(log.has(LoggerClass::Level::Info, "Address broadcaster stopped"));
}

TEST_F(BeaconFixture, MissingSerialAnnouncesTheMachineSerial) {
  // An absent serial and an empty one must both fall back to the machine serial.
  for (std::optional<std::string> serial : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    BeaconSettings s = settings({{"lo", "127.0.0.1", "127.0.0.1"}});
    s.serial = serial;
    auto beacon = AddressBroadcaster::create(s);
    EXPECT_EQ(beacon->serial(), BeaconHostFacts(&log, s.net_class).get_machine_serial());
    // Six pairs of hex digits and five colons make 17 characters.
    EXPECT_TRUE(beacon->serial().size() == 17 || beacon->serial() == "unknown");
  }
}

struct WebPortCase {
  std::string address;
  std::optional<long long> port;
};

// GoogleTest finds PrintTo through the namespace of its argument, so it must stay in the same
// namespace as the type.
void PrintTo(const WebPortCase& c, std::ostream* os) { *os << (c.address.empty() ? "empty" : c.address); }

class WebUiPort : public ::testing::TestWithParam<WebPortCase> {};

TEST_P(WebUiPort, IsTheNumberAfterTheLastColon) {
  EXPECT_EQ(AddressBroadcaster::web_ui_port(GetParam().address), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Beacon, WebUiPort,
                         ::testing::Values(WebPortCase{"http://192.168.1.2:3000", 3000},
                                           WebPortCase{"https://10.0.0.1:8443", 8443},
                                           WebPortCase{"http://192.168.1.2", std::nullopt},
                                           WebPortCase{"", std::nullopt},
                                           WebPortCase{"http://host:", std::nullopt},
                                           WebPortCase{"http://host:80x", std::nullopt}));

TEST(BeaconHostFacts, SerialIsTheNodeInPairs) {
  // The node's leading zero byte must be kept: 0x001a2b3c4d5e begins with "00:", not with "1a:".
  EXPECT_EQ(BeaconHostFacts::serial_from_node(0x001a2b3c4d5eULL), "00:1a:2b:3c:4d:5e");
  CaptureLog log;
  const BeaconHostFacts facts(&log);
  EXPECT_EQ(BeaconHostFacts::serial_from_node(facts.node_number()),
            BeaconHostFacts::serial_from_node(facts.node_number()));
}

struct Interface {
  std::string name;
  std::string address;
  bool physical;
};

struct MachineSerialCase {
  std::string label;
  std::vector<Interface> interfaces;
  std::optional<std::string> serial;  // none: the random stand-in
};

void PrintTo(const MachineSerialCase& c, std::ostream* os) { *os << c.label; }

class MachineSerial : public ::testing::TestWithParam<MachineSerialCase> {};

// Each case builds its own network class folder, so the result does not depend on the cards of the
// machine running the test.
TEST_P(MachineSerial, IsThePhysicalInterfaceOfTheLowestName) {
  const MachineSerialCase& c = GetParam();
  NetClassFolder sys;
  for (const auto& i : c.interfaces) {
    i.physical ? sys.add_physical(i.name, i.address) : sys.add_virtual(i.name, i.address);
  }
  CaptureLog log;
  const std::string serial = BeaconHostFacts(&log, sys.net()).get_machine_serial();
  if (c.serial) {
    EXPECT_EQ(serial, *c.serial);
    EXPECT_EQ(log.count_containing("random"), 0);
  } else {
    // Made once per process, with the multicast bit of RFC 4122.
    EXPECT_EQ(serial, BeaconHostFacts::serial_from_node(BeaconHostFacts::random_node()));
    // Bit 40 is the lowest bit of the first pair, so the first pair of a random serial is odd. A
    // network card's own address has this bit clear, so the two cannot be equal.
    EXPECT_EQ(BeaconHostFacts::random_node() & (1ULL << 40), 1ULL << 40);
    EXPECT_TRUE(log.has_prefix(LoggerClass::Level::Warning, "No physical network interface under "));
  }
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores. In the case of skipped addresses, can0 and eno1 sort before eth1, which wins only
// because an empty and an all-zero address do not count.
INSTANTIATE_TEST_SUITE_P(
    Beacon, MachineSerial,
    ::testing::Values(
        MachineSerialCase{"one_card", {{"lo", "00:00:00:00:00:00", false}, {"eth0", "52:54:00:12:34:56", true}},
                          "52:54:00:12:34:56"},
        // A bridge or veth sorts before the card; the card names the host.
        MachineSerialCase{"bridge_before_the_card",
                          {{"br0", "02:42:ac:11:00:01", false}, {"eth0", "52:54:00:12:34:56", true}},
                          "52:54:00:12:34:56"},
        MachineSerialCase{"veths_and_docker",
                          {{"docker0", "02:42:9a:00:00:01", false},
                           {"veth1a2b", "8a:11:22:33:44:55", false},
                           {"enp3s0", "00:1a:2b:3c:4d:5e", true}},
                          "00:1a:2b:3c:4d:5e"},
        MachineSerialCase{"two_cards_lowest_name",
                          {{"wlp2s0", "a4:c3:f0:00:00:02", true}, {"enp3s0", "00:1a:2b:3c:4d:5e", true}},
                          "00:1a:2b:3c:4d:5e"},
        // A card without a usable address is passed over.
        MachineSerialCase{"zero_and_long_addresses_skipped",
                          {{"ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:1f:1a:2b", true},
                           {"can0", "", true},
                           {"eno1", "00:00:00:00:00:00", true},
                           {"eth1", "52:54:00:ab:cd:ef", true}},
                          "52:54:00:ab:cd:ef"},
        MachineSerialCase{"only_virtual",
                          {{"lo", "00:00:00:00:00:00", false},
                           {"br-lan", "02:00:00:00:00:07", false},
                           {"veth0", "8a:00:00:00:00:01", false}},
                          std::nullopt},
        MachineSerialCase{"none", {}, std::nullopt}),
    [](const auto& info) { return info.param.label; });

TEST(BeaconHostFacts, VirtualInterfacesThatComeAndGoLeaveTheSerial) {
  NetClassFolder sys;
  sys.add_virtual("lo", "00:00:00:00:00:00");
  sys.add_physical("eth0", "52:54:00:12:34:56");
  CaptureLog log;
  const std::string first = BeaconHostFacts(&log, sys.net()).get_machine_serial();
  EXPECT_EQ(first, "52:54:00:12:34:56");
  // A container runtime, a VPN and a bridge appear later, all with lower names.
  sys.add_virtual("br0", "02:00:00:00:00:01");
  sys.add_virtual("docker0", "02:42:00:00:00:02");
  sys.add_virtual("aaa-veth", "8a:00:00:00:00:03");
  // A new BeaconHostFacts is made for each question, as after a restart, so the equal answer
  // cannot come from a value held in the object.
  EXPECT_EQ(BeaconHostFacts(&log, sys.net()).get_machine_serial(), first);
  sys.remove("br0");
  EXPECT_EQ(BeaconHostFacts(&log, sys.net()).get_machine_serial(), first);

  BeaconSettings s;
  s.net_class = sys.net();
  s.log = &log;
  // No serial is set, so the broadcaster must derive it from the same folder. It is created but
  // never started, so nothing is sent.
  EXPECT_EQ(AddressBroadcaster::create(s)->serial(), first);
}

struct KeptSerialCase {
  std::string label;
  std::optional<std::string> file;  // what the data folder holds; none: no file
  bool card = true;                 // a physical interface 52:54:00:12:34:56
  std::optional<std::string> announced;  // none: the random stand-in
};

void PrintTo(const KeptSerialCase& c, std::ostream* os) { *os << c.label; }

class KeptSerial : public ::testing::TestWithParam<KeptSerialCase> {};

// The first call chooses a serial and writes it to the file; the second must read it back although
// the interfaces have changed in between.
TEST_P(KeptSerial, TheFirstChoiceIsKeptAndUsedAtEveryStart) {
  const KeptSerialCase& c = GetParam();
  TempDir data;
  const auto file = data / "beacon_serial";
  if (c.file) write_file(file, *c.file);
  NetClassFolder sys;
  sys.add_virtual("lo", "00:00:00:00:00:00");
  if (c.card) sys.add_physical("eth0", "52:54:00:12:34:56");
  CaptureLog log;
  const std::string first = kept_machine_serial(file, BeaconHostFacts(&log, sys.net()), log);
  // The random node stays the same for the whole process, which is why the test can work out the
  // expected random serial itself.
  EXPECT_EQ(first, c.announced.value_or(BeaconHostFacts::serial_from_node(BeaconHostFacts::random_node())));
  // The file ends with a newline that is not part of the serial. For garbage and oversized files
  // this also shows that the old content was replaced.
  EXPECT_EQ(read_file(file), first + "\n");  // what was announced
  // A USB adapter of a lower name, and the card gone: the next start says the same.
  sys.add_physical("aa0", "02:11:22:33:44:55");
  sys.remove("eth0");
  // Without the file the answer would now be aa0's address, 02:11:22:33:44:55.
  EXPECT_EQ(kept_machine_serial(file, BeaconHostFacts(&log, sys.net()), log), first);
}

// An oversized or unreadable file counts as no file, so the card decides again; a well-formed
// serial is taken even where the card says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Beacon, KeptSerial,
    ::testing::Values(KeptSerialCase{"first_start_keeps_the_card", std::nullopt, true, "52:54:00:12:34:56"},
                      KeptSerialCase{"first_start_without_a_card_keeps_a_random_one", std::nullopt, false, std::nullopt},
                      KeptSerialCase{"a_kept_serial_wins_over_the_card", "00:1a:2b:3c:4d:5e\n", true, "00:1a:2b:3c:4d:5e"},
                      KeptSerialCase{"garbage_is_replaced", "not a serial \x01\n", true, "52:54:00:12:34:56"},
                      KeptSerialCase{"an_oversized_file_is_replaced", std::string(100000, 'a'), true, "52:54:00:12:34:56"}),
    [](const auto& info) { return info.param.label; });

TEST(KeptSerial, AFolderThatCannotBeWrittenStillGivesTheSerial) {
  NetClassFolder sys;
  sys.add_physical("eth0", "52:54:00:12:34:56");
  CaptureLog log;
  // Folders cannot be created under /proc, not even by root, so keeping the serial fails under
  // whichever user the tests run.
  const std::filesystem::path file = "/proc/no-such-folder/beacon_serial";
  EXPECT_EQ(kept_machine_serial(file, BeaconHostFacts(&log, sys.net()), log), "52:54:00:12:34:56");
  EXPECT_TRUE(log.has_prefix(LoggerClass::Level::Warning, "The machine serial 52:54:00:12:34:56 could not be kept: "));
}

// This test reads the real interfaces of the machine, so it checks only what holds on any host
// whose lo has 127.0.0.1.
TEST(BeaconHostFacts, ListsNoLoopbackAddressAndCountsWhatItFound) {
  CaptureLog log;
  const auto entries = BeaconHostFacts(&log).get_all_local_ips();
  // rfind with position 0 can match only at the start, so a result of 0 means the address begins
  // with "127.".
  for (const auto& e : entries) EXPECT_NE(e.ip_address.rfind("127.", 0), 0u) << e.ip_address;
  EXPECT_TRUE(log.has(LoggerClass::Level::Info, "Total interfaces detected: " + std::to_string(entries.size())));
  EXPECT_GE(log.count_containing("Skipping loopback interface lo: 127.0.0.1"), 1);
  EXPECT_EQ(BeaconHostFacts::get_platform_info(), "Linux");
}

TEST(BeaconHostFacts, EntriesTextIsTheListForm) {
  EXPECT_EQ(BeaconHostFacts::entries_text({}), "[]");
  // A missing broadcast address is written as None without quotes, so it cannot be confused with a
  // text value.
  EXPECT_EQ(BeaconHostFacts::entries_text({{"eth0", "10.0.0.2", "10.0.0.255"}, {"ppp0", "10.9.0.1", std::nullopt}}),
            "[('eth0', '10.0.0.2', '10.0.0.255'), ('ppp0', '10.9.0.1', None)]");
}

TEST(BeaconTarget, OnlyLoopbackTargetsAreTaken) {
  auto target = loopback_beacon_target("127.0.0.1:40001");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->second, 40001);
  EXPECT_EQ(target->first.broadcast_address, "127.0.0.1");
  // In order: an address that is not loopback, no port, port zero, a port that is not a number,
  // the short form of a loopback address, and empty text.
  for (const char* bad : {"192.168.1.255:37020", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", "127.1:5", ""}) {
    EXPECT_FALSE(loopback_beacon_target(bad)) << bad;
  }
}

}  // namespace
}  // namespace quillon::test
