// The built gateway's outward links: the presence beacon's datagram on a
// loopback port, and the cloud relay of a simulated instrument through a
// local TLS relay server, with the relay state in getStatus.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/E2eWorld.h"
#include "e2e/LoopbackRelay.h"
#include "support/NetClassFolder.h"
#include "support/RelayTestServer.h"
#include "support/TestCertificates.h"
#include "support/UdpReceiver.h"

namespace quillon::e2e {
namespace {

// The version the running gateway announced at start.
std::string announced_version(const GatewayProcess& gw) {
  const std::string out = gw.output();
  const std::string lead = "Quillon version: ";
  // Gives an empty text when the lead is absent. With "Quillon version: 1.2\n" at the start of the
  // output, the lead takes 17 characters and the line break stands at 20, so 20 - 0 - 17 = 3
  // characters are cut out. Without a line break the length is huge and substr stops at the end of
  // the text.
  const std::size_t at = out.find(lead);
  if (at == std::string::npos) return "";
  return out.substr(at + lead.size(), out.find('\n', at) - at - lead.size());
}

TEST(GatewayBeacon, AnnouncesItsPortsEveryFiveSecondsWithTheWebSocketServerOff) {
  test::UdpReceiver receiver;
  GatewayProcess gw(Json{{"wsEnabled", false}});
  // The receiver comes first because its port goes into the gateway's environment, and that has to
  // be set before start().
  gw.set_env("QUILLON_BEACON_TARGET", "127.0.0.1:" + std::to_string(receiver.port()));
  ASSERT_TRUE(gw.start()) << gw.output();
  const auto first = receiver.next(std::chrono::seconds(30));
  ASSERT_TRUE(first) << gw.output();
  const auto second = receiver.next(std::chrono::seconds(30));
  ASSERT_TRUE(second);
  const Json beacon = Json::parse(*first);
  std::vector<std::string> keys;
  for (auto it = beacon.begin(); it != beacon.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so this also pins the order of the keys and relies on
  // Json keeping the order of the datagram.
  EXPECT_EQ(keys, (std::vector<std::string>{"service", "address", "interface", "addresses", "port", "url", "timestamp",
                                            "web_ui_port", "websocket_port", "serial", "platform", "version"}));
  EXPECT_EQ(beacon["service"], "Quillon");
  EXPECT_EQ(beacon["address"], "127.0.0.1");
  EXPECT_EQ(beacon["addresses"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(beacon["port"], gw.ports().api);
  EXPECT_EQ(beacon["url"], "http://127.0.0.1:" + std::to_string(gw.ports().api));
  // A port that is not served stays in the beacon as null; the key list above would fail if the
  // key were dropped.
  EXPECT_TRUE(beacon["websocket_port"].is_null()) << *first;
  EXPECT_TRUE(beacon["web_ui_port"].is_null()) << *first;
  EXPECT_EQ(beacon["platform"], "Linux");
  EXPECT_EQ(beacon["version"], announced_version(gw));
  ASSERT_TRUE(beacon["serial"].is_string());
  EXPECT_FALSE(beacon["serial"].get<std::string>().empty());
  // Info lines reach the file within the logger's flush interval.
  ASSERT_TRUE(eventually([&] {
    const std::string text = gw.log("debug.log");
    return text.find("Using device ID for broadcast: ") != std::string::npos ||
           text.find("Could not get device ID: ") != std::string::npos;
  }));
  const std::string log = gw.log("debug.log");
  // Which source gives the serial depends on the machine running the test, so both outcomes pass.
  // When an ID was read, the log line has to carry the same serial as the datagram.
  const bool from_id = log.find("Using device ID for broadcast: " + beacon["serial"].get<std::string>()) != std::string::npos;
  const bool id_failed = log.find("Could not get device ID: ") != std::string::npos;
  EXPECT_TRUE(from_id || id_failed) << log;
  // A pause of 5 s follows each cycle; whole seconds on both sides.
  const auto gap = Json::parse(*second)["timestamp"].get<long long>() - beacon["timestamp"].get<long long>();
  // Beacons sent at 10.9 s and 16.1 s are 5.2 s apart, yet read as 16 - 10 = 6. The bounds leave
  // room for this rounding and for a slow cycle.
  EXPECT_GE(gap, 4);
  EXPECT_LE(gap, 7);
  EXPECT_EQ(gw.interrupt(), 1);
}

TEST(GatewayBeacon, AHostWithoutAReadableSerialAnnouncesItsHardwareAddress) {
  test::UdpReceiver receiver;
  test::TempDir folder;
  GatewayProcess gw;
  gw.set_env("QUILLON_BEACON_TARGET", "127.0.0.1:" + std::to_string(receiver.port()));
  // No firmware serial to read: the serial tool cannot be run (an empty file
  // over it, in the gateway's own mount namespace), or is missing already.
  const fs::path nothing = folder / "not-a-program";
  test::write_file(nothing, "");
  for (const char* tool : {"/usr/bin/sudo", "/usr/sbin/dmidecode"}) {
    // A tool that is missing needs no hiding, and a bind mount needs an existing target.
    if (!fs::exists(tool)) continue;
    if (::geteuid() != 0) GTEST_SKIP() << tool << " exists and only root can hide it";
    gw.bind_mount(nothing, tool);
  }
  if (fs::exists("/sys/firmware/devicetree/base/serial-number")) GTEST_SKIP() << "this host has a device tree serial";
  ASSERT_TRUE(gw.start()) << gw.output();
  const auto datagram = receiver.next(std::chrono::seconds(30));
  ASSERT_TRUE(datagram) << gw.output();
  // A beacon without the key gives an empty text here, which then fails the pattern below.
  const std::string serial = Json::parse(*datagram).value("serial", "");
  // Never the digest of the empty text, which every such host would share.
  EXPECT_NE(serial, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // regex_match takes the whole text: six pairs of lowercase hex digits joined by colons, so
  // uppercase digits or anything around the address fail.
  EXPECT_TRUE(std::regex_match(serial, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << serial;
  EXPECT_TRUE(gw.log_shows("debug.log", "Could not get device ID: no hardware serial could be read"))
      << gw.log("debug.log");
  EXPECT_EQ(gw.interrupt(), 1);
}

// A host whose firmware holds a placeholder serial, with the interfaces of
// `sys`, seen by the gateway alone (its own mount namespace).
void give_placeholder_host(GatewayProcess& gw, const test::NetClassFolder& sys, const fs::path& folder) {
  const fs::path firmware = folder / "firmware";
  fs::create_directories(firmware / "devicetree" / "base");
  // The explicit length keeps the closing NUL in the file, as device tree strings have it; built
  // from the literal alone, the text would end before it.
  test::write_file(firmware / "devicetree" / "base" / "serial-number", std::string("0000000000000000\0", 17));
  gw.bind_mount(firmware, "/sys/firmware");
  if (fs::exists("/usr/bin/sudo")) {
    const fs::path table = folder / "dmidecode";
    // The script is mounted over sudo itself, so it prints the placeholder whatever command sudo
    // was asked to run. It needs the execute bits set below, because a bind mount shows the modes
    // of its source.
    test::write_file(table, "#!/bin/sh\necho 'To Be Filled By O.E.M.'\n");
    fs::permissions(table, fs::perms(0755));
    gw.bind_mount(table, "/usr/bin/sudo");
  }
  // The folder is mounted, not copied, so interfaces added to `sys` later are there at the
  // gateway's next start.
  gw.bind_mount(sys.net(), "/sys/class/net");
}

// Runs the gateway once, from start to interrupt, so it can be called again on the same process
// object. Failures come back as text that matches no hardware address, which lets callers compare
// the result directly.
std::string first_announced_serial(GatewayProcess& gw, test::UdpReceiver& receiver) {
  if (!gw.start()) return "start failed: " + gw.output();
  const auto datagram = receiver.next(std::chrono::seconds(30));
  const std::string serial = datagram ? Json::parse(*datagram).value("serial", "") : "no datagram";
  gw.interrupt();
  return serial;
}

TEST(GatewayBeacon, HostsWithPlaceholderSerialsAnnounceTheirOwnCardsWhateverBridgesComeLater) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can show the gateway other interfaces";
  test::TempDir folder;
  test::NetClassFolder first_host, second_host;
  for (test::NetClassFolder* sys : {&first_host, &second_host}) {
    sys->add_virtual("lo", "00:00:00:00:00:00");
    // Both hosts get the same bridge address, so a serial taken from the bridge would be equal on
    // both; only the cards added below differ.
    sys->add_virtual("br0", "02:00:00:00:00:01");
  }
  first_host.add_physical("eth0", "52:54:00:00:00:01");
  second_host.add_physical("eth0", "52:54:00:00:00:02");

  test::UdpReceiver receiver;
  GatewayProcess first, second;
  for (GatewayProcess* gw : {&first, &second}) {
    gw->set_env("QUILLON_BEACON_TARGET", "127.0.0.1:" + std::to_string(receiver.port()));
  }
  give_placeholder_host(first, first_host, folder / "first");
  give_placeholder_host(second, second_host, folder / "second");
  EXPECT_EQ(first_announced_serial(first, receiver), "52:54:00:00:00:01");
  EXPECT_TRUE(first.log_shows("debug.log", "is a firmware placeholder: it does not identify this host"))
      << first.log("debug.log");
  EXPECT_EQ(first_announced_serial(second, receiver), "52:54:00:00:00:02");

  // A bridge and a veth made on the first host, both named before its card.
  first_host.add_virtual("aa-veth0", "8a:00:00:00:00:03");
  first_host.add_virtual("abr-lan", "02:00:00:00:00:04");
  EXPECT_EQ(first_announced_serial(first, receiver), "52:54:00:00:00:01");
}

TEST(GatewayBeacon, AHostWithoutAPhysicalInterfaceAnnouncesTheSameSerialAtEveryStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can show the gateway other interfaces";
  test::TempDir folder;
  test::NetClassFolder sys;
  sys.add_virtual("lo", "00:00:00:00:00:00");
  sys.add_virtual("br0", "02:00:00:00:00:01");
  test::UdpReceiver receiver;
  GatewayProcess gw;
  gw.set_env("QUILLON_BEACON_TARGET", "127.0.0.1:" + std::to_string(receiver.port()));
  give_placeholder_host(gw, sys, folder.path());
  const std::string first = first_announced_serial(gw, receiver);
  // This has to stop the test on failure: two runs that both returned "no datagram" would
  // otherwise count as the same serial below.
  ASSERT_TRUE(std::regex_match(first, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << first << gw.log("debug.log");
  EXPECT_EQ(first_announced_serial(gw, receiver), first);
  // A USB network adapter plugged in later, with a name before every other.
  sys.add_physical("aa0", "52:54:00:00:00:09");
  EXPECT_EQ(first_announced_serial(gw, receiver), first);
  // The serial lies in the gateway's own folder, which the three starts share, as one line with a
  // line break.
  EXPECT_EQ(whole_file(gw.folder() / "beacon_serial"), first + "\n");
}

TEST(GatewayBeacon, AnnouncesTheWebSocketPortWhenItListens) {
  test::UdpReceiver receiver;
  GatewayProcess gw;
  gw.set_env("QUILLON_BEACON_TARGET", "127.0.0.1:" + std::to_string(receiver.port()));
  ASSERT_TRUE(gw.start()) << gw.output();
  // A beacon sent while the listener was still opening carries no port yet.
  Json announced;
  EXPECT_TRUE(eventually([&] {
    const auto datagram = receiver.next(std::chrono::seconds(30));
    if (datagram) announced = Json::parse(*datagram)["websocket_port"];
    // A missing datagram ends the polling too, as next() has already waited its 30 s; `announced`
    // is then still null and the comparison below fails. A null port means another round.
    return !datagram || !announced.is_null();
  }, std::chrono::seconds(30)));
  EXPECT_EQ(announced, gw.ports().ws);
  gw.interrupt();
}

class GatewayRelay : public ::testing::Test {
 protected:
  GatewayRelay()
      : certs_(test::make_test_certificates(folder_.path())),
        server_(certs_.server_cert, certs_.server_key),
        world_(Json{{"nerida", true}}) {
    // The server has to be listening by now, as its port goes into the gateway's settings, and the
    // gateway is not started until the test does so.
    point_relay_at(world_.gw, certs_, server_.port());
  }

  // Polls, since the link changes on its own time. The default is the opposite of `wanted`, so an
  // entry without the key never passes: waiting for false needs an explicit false. An instrument
  // not listed yet also means another try.
  bool nerida_state(const std::string& serial, bool wanted) {
    return eventually([&] {
      Json entry = entry_of(world_.api("getStatus"), serial);
      return entry.is_object() && entry.value("nerida", !wanted) == wanted;
    });
  }

  // The order of these members matters: the certificates are written into the folder, and the
  // server loads them. Destruction runs backwards, so the gateway's world goes before the server
  // and the folder it uses.
  test::TempDir folder_;
  test::TestCertificates certs_;
  test::RelayTestServer server_;
  World world_;
};

TEST_F(GatewayRelay, InstrumentAnswersTheRelayAndStatusShowsTheLink) {
  ASSERT_TRUE(world_.start()) << world_.gw.output();
  world_.dial("630", "630001");
  auto session = server_.next_session(std::chrono::seconds(60));
  ASSERT_TRUE(session) << world_.gw.output();
  EXPECT_TRUE(nerida_state("630001", true));
  // The "xAB;" in front comes back as ">AB" before the answer. The second session below sends no
  // such lead and gets a bare "#1,N630001;", so nothing of the earlier lead is carried over the
  // reconnect.
  session->send("xAB;#1,N?;");
  EXPECT_EQ(session->read_until(";"), ">AB#1,N630001;");
  session->send("xCD;#7,QD,0;");
  EXPECT_EQ(session->read_until(";"), ">CD#7,QD,quillon_linux,0," + announced_version(world_.gw) + ",0;");
  // The relay drops the link: the gateway comes back by itself.
  session->close();
  auto again = server_.next_session(std::chrono::seconds(60));
  ASSERT_TRUE(again);
  again->send("#1,N?;");
  EXPECT_EQ(again->read_until(";"), "#1,N630001;");
  EXPECT_TRUE(nerida_state("630001", true));
  // Read after the second session, so the search covers both connections.
  const std::string log = world_.gw.log("debug.log");
  EXPECT_EQ(log.find("a-shared-text-of-25-chars"), std::string::npos) << "the shared text reached the log";
}

TEST_F(GatewayRelay, MissingSharedTextKeepsTheRelayOffAndSaysSo) {
  // Host and port are valid here and only the shared text is left out, so a relay that stays off
  // can be put down to that.
  test::write_file(world_.gw.folder() / "assets" / "installation.json",
                   to_file_text(Json{{"neridaHost", "127.0.0.1"}, {"neridaPort", server_.port()}}));
  ASSERT_TRUE(world_.start()) << world_.gw.output();
  world_.dial("630", "630002");
  // Waiting for results first shows that the instrument is running, so the missing link is not
  // just a matter of time.
  ASSERT_TRUE(world_.wait_results({"630002"}));
  EXPECT_TRUE(nerida_state("630002", false));
  // Waits the full 2 s when all is well, as the expected outcome is that no session comes.
  EXPECT_FALSE(server_.next_session(std::chrono::seconds(2)));
  EXPECT_EQ(server_.accepted(), 0);
  EXPECT_TRUE(world_.gw.log_shows("debug.log", "neridaSharedText"));
}

}  // namespace
}  // namespace quillon::e2e
