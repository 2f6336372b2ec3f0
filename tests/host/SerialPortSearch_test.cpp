/*
 * Checks the search for a USB serial adapter by vendor and product id, using port lists made up by
 * the tests. The fake listers give out those lists and count how often they are asked, while the
 * pause callback only records each wait, so passes and pauses can be checked without hardware or
 * delay. The last test alone lists the real ports of the host.
 */
#include "host/SerialPortSearch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>

namespace quillon {
namespace {

// Returns the same ports on each pass, so a search that misses once misses every time and must use
// up its passes.
class FakeLister : public SerialPortLister {
 public:
  explicit FakeLister(std::vector<SerialPortInfo> ports) : ports_(std::move(ports)) {}
  std::vector<SerialPortInfo> list_ports() override {
    ++passes;
    return ports_;
  }
  int passes = 0;

 private:
  std::vector<SerialPortInfo> ports_;
};

// Test names may hold only letters, digits and '_'.
std::string case_name(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    // isalnum is undefined for negative values, hence the cast where char is signed. "leading 0x"
    // becomes "leading_0x".
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// An empty expected value means that the search must give up after its last pass.
struct Search {
  const char* label;
  std::vector<SerialPortInfo> ports;
  std::string vid, pid;
  std::optional<std::string> expected;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const Search& c, std::ostream* os) { *os << c.label; }

class FindPort : public ::testing::TestWithParam<Search> {};

// A hit must end the search in the first pass without a pause. A miss takes all 3 passes with 2
// pauses, because nothing is left to wait for after the last one.
TEST_P(FindPort, PicksTheFirstMatchingAdapter) {
  const Search& s = GetParam();
  FakeLister lister(s.ports);
  std::vector<std::chrono::milliseconds> pauses;
  auto result = find_ftdi_port(lister, s.vid, s.pid, 3, [&](auto wait) { pauses.push_back(wait); });
  EXPECT_EQ(result, s.expected) << s.label;
  if (s.expected) {
    EXPECT_EQ(lister.passes, 1) << s.label;
    EXPECT_TRUE(pauses.empty()) << s.label;
  } else {
    EXPECT_EQ(lister.passes, 3) << s.label;
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{kPortSearchPause, kPortSearchPause})) << s.label;
  }
}

const SerialPortInfo kFtdi{"/dev/ttyUSB0", 0x0403, 0x6001};
const SerialPortInfo kFtdi2{"/dev/ttyUSB1", 0x0403, 0x6001};
const SerialPortInfo kOther{"/dev/ttyACM0", 0x2341, 0x0043};
// A port without ids and a port whose ids are both 0 are separate cases: neither may match, not
// even when "0000" is asked for.
const SerialPortInfo kBuiltIn{"/dev/ttyS0", std::nullopt, std::nullopt};
const SerialPortInfo kZeroIds{"/dev/ttyUSB7", 0, 0};
const SerialPortInfo kHexLetters{"/dev/ttyUSB2", 0x10C4, 0xEA60};

// Ids match as four hex digits in either case: "10c4" finds 0x10C4, but "403" and "0x0403" do not
// find 0x0403, although they mean the same number. With two matching adapters the order of the
// list decides, not the name, so /dev/ttyUSB1 wins when it is listed first.
INSTANTIATE_TEST_SUITE_P(
    Table, FindPort,
    ::testing::Values(
        Search{"defaults", {kBuiltIn, kOther, kFtdi}, "0403", "6001", "/dev/ttyUSB0"},
        Search{"first of two", {kFtdi2, kFtdi}, "0403", "6001", "/dev/ttyUSB1"},
        Search{"upper-case ids", {kHexLetters}, "10C4", "EA60", "/dev/ttyUSB2"},
        Search{"lower-case ids", {kHexLetters}, "10c4", "ea60", "/dev/ttyUSB2"},
        Search{"leading 0x", {kFtdi}, "0x0403", "6001", std::nullopt},
        Search{"no leading zero", {kFtdi}, "403", "6001", std::nullopt},
        Search{"pid differs", {kFtdi}, "0403", "6015", std::nullopt},
        Search{"zero ids skipped", {kZeroIds}, "0000", "0000", std::nullopt},
        Search{"no usb ids", {kBuiltIn}, "0403", "6001", std::nullopt},
        Search{"no ports", {}, "0403", "6001", std::nullopt}),
    [](const auto& info) { return case_name(info.param.label); });

// The retry count is the total number of passes, not the extra ones after the first: 5 gives 5
// passes with 4 pauses between them. Zero or a negative count returns without asking the lister at
// all.
TEST(FindPortPasses, RetriesDecideThePassesAndPauses) {
  struct Row {
    int retries;
    int passes;
    size_t pauses;
  };
  for (Row row : {Row{0, 0, 0}, Row{-2, 0, 0}, Row{1, 1, 0}, Row{2, 2, 1}, Row{5, 5, 4}}) {
    FakeLister lister({kOther});
    size_t pauses = 0;
    EXPECT_EQ(find_ftdi_port(lister, "0403", "6001", row.retries, [&](auto) { ++pauses; }), std::nullopt);
    EXPECT_EQ(lister.passes, row.passes) << row.retries;
    EXPECT_EQ(pauses, row.pauses) << row.retries;
  }
}

TEST(FindPortPasses, AdapterPluggedInBetweenPassesIsFound) {
  class Late : public SerialPortLister {
   public:
    std::vector<SerialPortInfo> list_ports() override {
      // The first call raises calls to 1 and shows only the other device; from the second call on
      // the adapter is there too.
      return ++calls < 2 ? std::vector<SerialPortInfo>{kOther} : std::vector<SerialPortInfo>{kOther, kFtdi};
    }
    int calls = 0;
  } lister;
  EXPECT_EQ(find_ftdi_port(lister, "0403", "6001", 3, [](auto) {}), "/dev/ttyUSB0");
  // Two calls out of three allowed show that ports are listed afresh on each pass and that the
  // search stops at the hit.
  EXPECT_EQ(lister.calls, 2);
}

TEST(FindPortPasses, EnumerationErrorReachesTheCaller) {
  class Broken : public SerialPortLister {
   public:
    std::vector<SerialPortInfo> list_ports() override { throw std::runtime_error("no access"); }
  } lister;
  // An error while listing must not pass for an empty list, which would be retried and end as "not
  // found".
  EXPECT_THROW(find_ftdi_port(lister, "0403", "6001", 3, [](auto) {}), std::runtime_error);
}

TEST(LibSerialPortLister, ListsWithoutFailing) {
  // Whatever ports this host has, listing them works and names are set.
  LibSerialPortLister lister;
  // A host without ports passes as well, since the loop then checks nothing.
  for (const auto& port : lister.list_ports()) EXPECT_FALSE(port.name.empty());
}

}  // namespace
}  // namespace quillon
