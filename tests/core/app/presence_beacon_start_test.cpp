// The serial the beacon announces: the unit's, else the host identifier,
// else none with the warning and the beacon's machine serial.
#include <gtest/gtest.h>

#include "core/app/PresenceBeaconStart.h"
#include "host/HostIdentity.h"
#include "links/AddressBroadcaster.h"
#include "support/CaptureLog.h"
#include "support/NetClassFolder.h"

namespace quillon::test {
namespace {

// One row of the table: what the unit and the host offer, and what must be announced and logged.
// An expected value of nullopt means that no serial is handed to the beacon.
struct SerialCase {
  std::string label;
  std::string unit;
  bool id_fails;
  std::string id;  // what the host identifier gives
  std::optional<std::string> expected;
  std::string line;
  // Whether the host identifier may be asked at all. With a unit serial it must not be, as reading
  // it is needless work that can fail.
  bool id_read;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in failures instead of
// the raw bytes of the struct.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.label; }

class BeaconSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(BeaconSerial, ComesFromTheRightSourceAndIsLogged) {
  const SerialCase& c = GetParam();
  CaptureLog log;
  bool read = false;
  auto serial = beacon_serial(c.unit,
                              [&]() -> std::string {
                                // Set before the throw, so a read that fails still counts as a
                                // read.
                                read = true;
                                // The exception must not leave beacon_serial; its text has to end
                                // up in the logged line.
                                if (c.id_fails) throw std::runtime_error("ioreg failed");
                                return c.id;
                              },
                              log);
  EXPECT_EQ(serial, c.expected);
  EXPECT_EQ(read, c.id_read);
  // Exactly one line per case, whichever source wins. It is an ASSERT because the next line
  // indexes the first entry.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, c.line);
}

// The labels become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Beacon, BeaconSerial,
    ::testing::Values(
        SerialCase{"unit", "Q5-1", false, "abc123", "Q5-1", "Using QG500 serial for broadcast: Q5-1", false},
        SerialCase{"host_id", "", false, "abc123", "abc123", "Using device ID for broadcast: abc123", true},
        SerialCase{"host_id_fails", "", true, "", std::nullopt, "Could not get device ID: ioreg failed", true},
        // Hosts without a readable serial would all announce one and the same.
        SerialCase{"host_id_empty", "", false, "", std::nullopt,
                   "Could not get device ID: no hardware serial could be read", true},
        SerialCase{"host_id_of_nothing", "", false, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   std::nullopt, "Could not get device ID: no hardware serial could be read", true}),
    [](const auto& info) { return info.param.label; });

// The firmware table of a host, as dmidecode prints it.
class FirmwareTable : public CommandRunner {
 public:
  explicit FirmwareTable(std::string serial) : serial_(std::move(serial)) {}
  CommandOutput run(const std::vector<std::string>&, const std::vector<std::string>&,
                    std::chrono::milliseconds) override {
    // Gives the same answer whatever command, arguments or time limit it gets, so a test controls
    // the serial without starting a process.
    return {true, false, 0, serial_, ""};
  }

 private:
  std::string serial_;
};

// What one host announces: its firmware's serial and its interfaces, through
// the entry point's steps.
std::string announced_serial(const std::string& firmware_serial, const NetClassFolder& sys, CaptureLog& log) {
  HostIdentitySettings identity_settings;
  // Fixed, so the result does not depend on the system the tests run on.
  identity_settings.system = "linux";
  // The test puts nothing at this path, which leaves the firmware table as the source of the
  // serial.
  identity_settings.device_tree_serial = sys.path() / "no-device-tree";
  HostIdentity identity(identity_settings, std::make_shared<FirmwareTable>(firmware_serial), nullptr, &log);
  BeaconSettings beacon;
  // The empty unit serial forces the way through the host identifier. If that yields nothing,
  // nullopt goes into the settings and the broadcaster has to find a serial by itself.
  beacon.serial = beacon_serial("", [&] { return identity.read_deviceId(); }, log);
  beacon.net_class = sys.net();
  beacon.log = &log;
  return AddressBroadcaster::create(beacon)->serial();
}

TEST(BeaconSerialOfTwoHosts, PlaceholderFirmwareSerialsStillGiveEachHostItsOwn) {
  NetClassFolder first, second;
  // Both hosts get the same address on a virtual bridge. Were virtual interfaces considered, the
  // two could announce one serial; only the physical eth0 tells them apart.
  for (NetClassFolder* sys : {&first, &second}) sys->add_virtual("br0", "02:00:00:00:00:01");
  first.add_physical("eth0", "52:54:00:00:00:01");
  second.add_physical("eth0", "52:54:00:00:00:02");
  // Texts that firmware carries when nobody filled in a serial. Each must count as no serial,
  // because hosts sharing a filler would otherwise share an identity. They end in a newline, as
  // command output does, so a match has to ignore it.
  for (const char* filler : {"To Be Filled By O.E.M.\n", "Default string\n", "System Serial Number\n",
                             "0123456789\n", "None\n", "Not Specified\n", "00000000\n"}) {
    CaptureLog log;
    EXPECT_EQ(announced_serial(filler, first, log), "52:54:00:00:00:01") << filler;
    EXPECT_EQ(announced_serial(filler, second, log), "52:54:00:00:00:02") << filler;
    EXPECT_TRUE(log.has(LoggerClass::Level::Warning, "Could not get device ID: no hardware serial could be read"));
  }
  // Real serials still win over the hardware address.
  CaptureLog log;
  // The expected hash is taken without the newline, so the output must be trimmed before it is
  // hashed.
  EXPECT_EQ(announced_serial("PF2ABCDE\n", first, log), HostIdentity::hashDeviceID("PF2ABCDE"));
  // Differs from the first serial in its last letter only, and must still give another identity.
  EXPECT_NE(announced_serial("PF2ABCDF\n", second, log), HostIdentity::hashDeviceID("PF2ABCDE"));
}

}  // namespace
}  // namespace quillon::test
