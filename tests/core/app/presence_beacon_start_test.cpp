// The serial the beacon announces: the unit's, else the host identifier,
// else none with the warning.
#include <gtest/gtest.h>

#include "core/app/PresenceBeaconStart.h"
#include "support/CaptureLog.h"

namespace quillon::test {
namespace {

struct SerialCase {
  std::string label;
  std::string unit;
  bool id_fails;
  std::string id;  // what the host identifier gives
  std::optional<std::string> expected;
  std::string line;
  bool id_read;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.label; }

class BeaconSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(BeaconSerial, ComesFromTheRightSourceAndIsLogged) {
  const SerialCase& c = GetParam();
  CaptureLog log;
  bool read = false;
  auto serial = beacon_serial(c.unit,
                              [&]() -> std::string {
                                read = true;
                                if (c.id_fails) throw std::runtime_error("ioreg failed");
                                return c.id;
                              },
                              log);
  EXPECT_EQ(serial, c.expected);
  EXPECT_EQ(read, c.id_read);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, c.line);
}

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

}  // namespace
}  // namespace quillon::test
