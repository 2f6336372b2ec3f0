/*
 * Checks how a host gets its identifier: a raw serial is read in a way that depends on the system
 * name, then stripped of white space and hashed with SHA-256. On Linux the device tree file comes
 * first and the firmware table second; Windows joins three WMI values and macOS takes a UUID from
 * ioreg. A fake runner, a fake WMI reader and a captured log stand in for the machine, so tests
 * can check the commands asked for as well as the result. _read_deviceId gives the raw text, while
 * read_deviceId gives the digest and keeps it.
 */
#include "host/HostIdentity.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/PlaceholderSerial.h"
#include "host/Sha256.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::TempDir;
using test::write_file;

// Records each request and returns a prepared result without starting a process. The request is
// recorded before fail_with throws, so failing calls count as well.
class FakeRunner : public CommandRunner {
 public:
  CommandOutput run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds limit) override {
    calls.push_back(argv);
    last_env = env;
    last_limit = limit;
    if (fail_with) throw std::runtime_error(*fail_with);
    return result;
  }
  // In order: started, timed out, exit status, standard output, standard error. The default is a
  // successful run that printed nothing.
  CommandOutput result{true, false, 0, "", ""};
  std::optional<std::string> fail_with;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> last_env;
  std::chrono::milliseconds last_limit{0};
};

// Values are keyed as "class.property". A missing key throws, and the text of that exception is
// what the Windows test expects in the log.
class FakeWmi : public WmiReader {
 public:
  std::string first_property(const std::string& cls, const std::string& prop) override {
    auto it = values.find(cls + "." + prop);
    if (it == values.end()) throw std::runtime_error("no instance of " + cls);
    return it->second;
  }
  std::map<std::string, std::string> values;
};

class HostIdentityTest : public ::testing::Test {
 protected:
  // Builds a new object with an empty cache on each call, while the runner, the WMI reader and the
  // log stay shared. A test can therefore change the prepared results after this call and the
  // object will see them.
  HostIdentity make(const std::string& system) {
    HostIdentitySettings s;
    s.system = system;
    s.device_tree_serial = dir_ / "serial-number";
    // The lambda supplies the system description that read_deviceId logs, which keeps the expected
    // log lines the same on any machine.
    return HostIdentity(s, runner_, wmi_, &log_, [] { return std::string("TestOS box 1.0 #1 x86_64"); });
  }
  TempDir dir_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeWmi> wmi_ = std::make_shared<FakeWmi>();
  test::CaptureLog log_;
};

TEST(HashDeviceID, WhiteSpaceAnywhereDoesNotChangeTheIdentifier) {
  const std::string plain = HostIdentity::hashDeviceID("ABC123XYZ");
  EXPECT_EQ(plain, sha256_hex("ABC123XYZ"));
  // The last literal is split after \x1c and \x1f because a hex escape takes in all hex digits
  // that follow, so "\x1cABC" would be read as one oversized escape.
  for (const char* spaced : {"ABC123XYZ\n", " ABC 123 XYZ ", "\tABC\r\n123\vXYZ\f", "ABC\u00a0123\u3000XYZ",
                             "A\u2000B\u200aC\u2028123\u2029\u202fX\u205fY\u1680Z\u0085", "\x1c" "ABC\x1f" "123XYZ"}) {
    EXPECT_EQ(HostIdentity::hashDeviceID(spaced), plain) << spaced;
  }
  // Not white space: zero character, zero-width space, next line's neighbours.
  for (const char* kept : {"ABC123XYZ\u200b", "ABC123XYZ\u180e", "ABC123XYZ\u0084"}) {
    EXPECT_NE(HostIdentity::hashDeviceID(kept), plain) << kept;
  }
  // The explicit length of 10 keeps the zero byte, where a plain literal would end before it. A
  // zero is not white space, so it changes the digest.
  EXPECT_NE(HostIdentity::hashDeviceID(std::string("ABC123XYZ\0", 10)), plain);
  // Empty text yields a digest, not an error, so the digest alone does not show that no serial was
  // found; deviceIdReadable tells.
  EXPECT_EQ(HostIdentity::hashDeviceID(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Device tree strings end in a zero byte, and the reader cuts one byte without looking at it. Of
// the 17 bytes in the first row 16 remain; the second row has no zero and loses its final "1".
// Inner blanks and line feeds stay in the raw text and vanish only when it is hashed.
TEST_F(HostIdentityTest, DeviceTreeSerialDropsItsLastByte) {
  struct Row {
    std::string file;
    std::string serial;
  };
  for (const Row& row : {Row{std::string("10000000abcdef01\0", 17), "10000000abcdef01"},
                         Row{"10000000abcdef01", "10000000abcdef0"},  // last byte goes whatever it is
                         Row{std::string("  12 34\n\0", 9), "  12 34\n"}}) {
    write_file(dir_ / "serial-number", row.file);
    HostIdentity identity = make("linux");
    EXPECT_EQ(identity._read_deviceId(), row.serial);
    EXPECT_EQ(identity.read_deviceId(), HostIdentity::hashDeviceID(row.serial));
    // A usable device tree serial ends the search, so the firmware table is not queried.
    EXPECT_TRUE(runner_->calls.empty());
  }
}

// Each row is a device tree file that gives no serial, which sends the search on to dmidecode. The
// arguments are separate elements, so no shell parses them, and -n makes sudo fail instead of
// asking for a password.
TEST_F(HostIdentityTest, FirmwareTableIsAskedWithoutPromptOrShell) {
  struct Row {
    const char* label;
    std::optional<std::string> file;
  };
  for (const Row& row : {Row{"no file", std::nullopt}, Row{"only the zero byte", std::string("\0", 1)},
                         Row{"empty file", std::string()}, Row{"not UTF-8", std::string("\xff\xfe\x00", 3)}}) {
    // The directory outlives the rows, so the file of the previous row would otherwise be read in
    // a row that has none.
    std::filesystem::remove(dir_ / "serial-number");
    if (row.file) write_file(dir_ / "serial-number", *row.file);
    runner_->calls.clear();
    runner_->result.out = "VMW-42 17\n";
    HostIdentity identity = make("linux");
    EXPECT_EQ(identity._read_deviceId(), "VMW-42 17\n") << row.label;
    ASSERT_EQ(runner_->calls.size(), 1u) << row.label;
    EXPECT_EQ(runner_->calls[0],
              (std::vector<std::string>{"/usr/bin/sudo", "-n", "/usr/sbin/dmidecode", "-s", "system-serial-number"}));
    // The child gets this one variable and nothing of the environment of the test process.
    EXPECT_EQ(runner_->last_env, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin"});
    EXPECT_GT(runner_->last_limit.count(), 0);
    // The raw "VMW-42 17\n" keeps its blank and line feed; hashing drops both and leaves
    // "VMW-4217".
    EXPECT_EQ(identity.read_deviceId(), HostIdentity::hashDeviceID("VMW-4217"));
  }
}

TEST_F(HostIdentityTest, NothingReadableGivesTheEmptyDigestAndWarnsOnce) {
  struct Row {
    const char* label;
    CommandOutput result;
  };
  // Each failure counts as no serial on Linux, and the text "partial" from the command that ran
  // out of time is thrown away.
  for (const Row& row : {Row{"not started", CommandOutput{false, false, -1, "", ""}},
                         Row{"timed out", CommandOutput{true, true, -1, "partial", ""}},
                         Row{"empty output", CommandOutput{true, false, 1, "", "sudo: a password is required\n"}},
                         Row{"not UTF-8", CommandOutput{true, false, 0, "\xc3\x28", ""}}}) {
    log_.clear();
    runner_->result = row.result;
    // Needs a new object for each row, since even a failed search is cached.
    HostIdentity identity = make("linux");
    EXPECT_EQ(identity.read_deviceId(), sha256_hex("")) << row.label;
    EXPECT_EQ(log_.formatted(),
              (std::vector<std::string>{"INFO TestOS box 1.0 #1 x86_64", "WARNING Device Id not readable"}))
        << row.label;
    EXPECT_FALSE(identity.deviceIdReadable());
    // Cached: no second query, no second notice.
    const size_t calls = runner_->calls.size();
    EXPECT_EQ(identity.read_deviceId(), sha256_hex(""));
    EXPECT_EQ(runner_->calls.size(), calls);
    // The raw read comes after the call counter was compared, so whether it runs the command again
    // is left open; it must just return nothing and add no log line.
    EXPECT_EQ(identity._read_deviceId(), "");
    EXPECT_EQ(log_.formatted().size(), 2u);
  }
}

TEST(PlaceholderSerial, FirmwareFillersAreNoSerialWhateverTheirCaseAndBlanks) {
  // Covers known filler phrases, runs of one repeated character with or without dashes, plain
  // counting digits, and text with nothing printable in it.
  for (const char* filler :
       {"To Be Filled By O.E.M.", "To be filled by O.E.M.\n", "  TO BE FILLED BY OEM  ", "Default string",
        "default\tstring\n", "System Serial Number", "system serial number", "0123456789", "None", "NONE\n",
        "Not Specified", "Not Applicable", "N/A", "Chassis Serial Number", "Base Board Serial Number", "0",
        "00000000", "0000-0000-0000", "000000000000000000000000", "FFFFFFFF", "xxxxxxxxxx", "........", "-", "",
        " \n", "123456789", "Unknown", "Default", "O.E.M.", "Type2 - Board Serial Number", "\x01\x02"}) {
    EXPECT_TRUE(is_placeholder_serial(filler)) << filler;
  }
  // The whole text has to match: "Nonesuch-123" merely starts with a filler word, and
  // "0000000012345678" has digits after its zeros. The last entry repeats a character outside
  // ASCII, which does not count as a run.
  for (const char* real : {"VMware-56 4d 12 34 ab cd ef 01", "C02XYZ12ABCD", "PF2ABCDE", "10000000abcdef01",
                           "0000000012345678", "Nonesuch-123", "Z\xc3\xbc", "ABC123XYZ",
                           "\xe4\xb8\x80\xe4\xb8\x80"}) {
    EXPECT_FALSE(is_placeholder_serial(real)) << real;
  }
}

TEST_F(HostIdentityTest, APlaceholderIsNoSerialAndTheTwoHostsOfItGetNoSharedIdentifier) {
  struct Row {
    const char* label;
    std::optional<std::string> device_tree;
    std::string firmware_table;
    std::string raw;  // what is taken
  };
  const std::string none;
  // A filler in the device tree does not end the search. In the fifth row "00000000" is left once
  // the last byte is cut and is rejected, so the table is asked and "PF2ABCDE\n" is taken. In the
  // last row the device tree serial is good and the filler in the table plays no part.
  for (const Row& row : {
           Row{"OEM filler", std::nullopt, "To Be Filled By O.E.M.\n", none},
           Row{"default string", std::nullopt, "Default string\n", none},
           Row{"zeros", std::nullopt, "0000000000\n", none},
           Row{"zero device tree, table filler", std::string("00000000\0", 9), "None\n", none},
           Row{"zero device tree, real table", std::string("00000000\0", 9), "PF2ABCDE\n", "PF2ABCDE\n"},
           Row{"filler device tree, real table", std::string("Not Specified\0", 14), " C02XYZ \n", " C02XYZ \n"},
           Row{"real device tree", std::string("10000000abcdef01\0", 17), "None\n", "10000000abcdef01"},
       }) {
    log_.clear();
    std::filesystem::remove(dir_ / "serial-number");
    if (row.device_tree) write_file(dir_ / "serial-number", *row.device_tree);
    runner_->result.out = row.firmware_table;
    HostIdentity identity = make("linux");
    EXPECT_EQ(identity._read_deviceId(), row.raw) << row.label;
    EXPECT_EQ(identity.read_deviceId(), HostIdentity::hashDeviceID(row.raw)) << row.label;
    if (row.raw.empty()) {
      // The digest of nothing: the beacon takes the hardware address instead.
      EXPECT_FALSE(identity.deviceIdReadable()) << row.label;
      EXPECT_TRUE(log_.has(LoggerClass::Level::Warning, "Device Id not readable")) << row.label;
      EXPECT_TRUE(log_.contains("is a firmware placeholder: it does not identify this host")) << row.label;
    }
  }
  write_file(dir_ / "serial-number", std::string("0000000000000000\0", 17));
  runner_->result.out = "To Be Filled By O.E.M.\n";
  log_.clear();
  // Calls the raw read directly, which does not log the system description first, so the two
  // notices sit at index 0 and 1 in the order of the search. The quoted table serial has lost its
  // line feed.
  make("linux")._read_deviceId();
  EXPECT_EQ(log_.formatted()[0],
            "INFO The device tree serial \"0000000000000000\" is a firmware placeholder: it does not identify this "
            "host");
  EXPECT_EQ(log_.formatted()[1],
            "INFO The firmware table serial \"To Be Filled By O.E.M.\" is a firmware placeholder: it does not "
            "identify this host");
}

// An exception from the runner ends like a command that found nothing: the caller gets the digest
// of empty text and a warning. On macOS such failures are passed on instead.
TEST_F(HostIdentityTest, RunnerErrorOnLinuxIsAbsorbed) {
  runner_->fail_with = "fork failed";
  HostIdentity identity = make("linux");
  EXPECT_EQ(identity.read_deviceId(), sha256_hex(""));
  EXPECT_EQ(log_.formatted().back(), "WARNING Device Id not readable");
}

TEST_F(HostIdentityTest, IdentifierStaysOnceWorkedOut) {
  runner_->result.out = "FIRST\n";
  HostIdentity identity = make("linux");
  const std::string first = identity.read_deviceId();
  // A changed serial goes unnoticed by the same object; the call count of 1 shows that the command
  // was not run again.
  runner_->result.out = "SECOND\n";
  EXPECT_EQ(identity.read_deviceId(), first);
  EXPECT_EQ(runner_->calls.size(), 1u);
}

// The three values are joined in the order board, processor, BIOS with no separator and with their
// own blanks: "BB 1" + "CPU2" + " BIOS3 ". A different order would change the identifier of
// existing hosts.
TEST_F(HostIdentityTest, WindowsJoinsBoardProcessorAndBios) {
  wmi_->values = {{"Win32_BaseBoard.SerialNumber", "BB 1"},
                  {"Win32_Processor.ProcessorId", "CPU2"},
                  {"Win32_BIOS.SerialNumber", " BIOS3 "}};
  HostIdentity identity = make("windows");
  EXPECT_EQ(identity._read_deviceId(), "BB 1CPU2 BIOS3 ");
  EXPECT_EQ(identity.read_deviceId(), sha256_hex("BB1CPU2BIOS3"));
  EXPECT_EQ(log_.formatted().front(), "INFO ProcessorId:  BB 1CPU2 BIOS3 ");
  EXPECT_TRUE(runner_->calls.empty());
}

// The board serial alone is not used: one missing part discards the whole result, so that no
// identifier is built from a fraction of the values.
TEST_F(HostIdentityTest, WindowsMissingInstanceIsLoggedAndNothingFound) {
  wmi_->values = {{"Win32_BaseBoard.SerialNumber", "BB1"}};
  HostIdentity identity = make("windows");
  EXPECT_EQ(identity.read_deviceId(), sha256_hex(""));
  ASSERT_EQ(log_.formatted().size(), 3u);
  // The error is logged during the read, ahead of the lines that read_deviceId adds itself.
  EXPECT_EQ(log_.formatted()[0], "ERROR read wmi error no instance of Win32_Processor");
  EXPECT_EQ(log_.formatted()[2], "WARNING Device Id not readable");
}

TEST_F(HostIdentityTest, MacPlatformUuid) {
  // The neighbouring keys check that the name is matched in full: neither the serial number nor
  // "IOPlatformUUID2" may supply the value, which is returned without its quotes.
  runner_->result.out =
      "+-o Mac  <class IOPlatformExpertDevice>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
      "      \"IOPlatformUUID\" = \"564D-1234-ABCD\"\n"
      "      \"IOPlatformUUID2\" = \"other\"\n"
      "    }\n";
  HostIdentity identity = make("darwin");
  EXPECT_EQ(identity._read_deviceId(), "564D-1234-ABCD");
  EXPECT_EQ(runner_->calls[0], (std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
  EXPECT_EQ(identity.read_deviceId(), sha256_hex("564D-1234-ABCD"));
}

// Unlike on Linux, a failed query throws. A non-zero exit status is a failure even when the output
// holds a usable line, and so is a UUID line without quotes.
TEST_F(HostIdentityTest, MacQueryFailuresReachTheCallerAndNothingIsCached) {
  struct Row {
    const char* label;
    CommandOutput result;
  };
  for (const Row& row : {Row{"not started", CommandOutput{false, false, -1, "", ""}},
                         Row{"exit status", CommandOutput{true, false, 1, "\"IOPlatformUUID\" = \"X\"\n", ""}},
                         Row{"timed out", CommandOutput{true, true, -1, "", ""}},
                         Row{"not UTF-8", CommandOutput{true, false, 0, "\xff", ""}},
                         Row{"no quotes", CommandOutput{true, false, 0, "IOPlatformUUID = X\n", ""}}}) {
    runner_->result = row.result;
    HostIdentity identity = make("darwin");
    EXPECT_THROW(identity.read_deviceId(), std::runtime_error) << row.label;
    // The same object is asked again after the failure. Had the failure been cached, the good
    // result could not come through.
    runner_->result = CommandOutput{true, false, 0, "\"IOPlatformUUID\" = \"U-1\"\n", ""};
    EXPECT_EQ(identity.read_deviceId(), sha256_hex("U-1")) << row.label;
  }
}

// A clean run without a UUID line, and a system name with no reader, both mean nothing was found;
// neither is an error for the caller.
TEST_F(HostIdentityTest, MacWithoutUuidLineOrOtherSystemFindsNothing) {
  runner_->result.out = "\"IOPlatformSerialNumber\" = \"C02\"\n";
  for (const char* system : {"darwin", "freebsd"}) {
    log_.clear();
    HostIdentity identity = make(system);
    EXPECT_EQ(identity.read_deviceId(), sha256_hex("")) << system;
    EXPECT_EQ(log_.formatted().back(), "WARNING Device Id not readable");
  }
}

TEST(PosixCommandRunner, CapturesOutputWithNoStdinAndHoldsTheLimit) {
  PosixCommandRunner runner;
  // "read x" meets the end of input at once and leaves x empty; with an open standard input the
  // shell would wait there. Standard output and standard error are collected apart.
  CommandOutput r = runner.run({"/bin/sh", "-c", "read x; echo \"in=[$x] path=$PATH\"; echo oops >&2; exit 3"},
                               {"PATH=/usr/sbin:/usr/bin"}, std::chrono::seconds(20));
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "in=[] path=/usr/sbin:/usr/bin\n");
  EXPECT_EQ(r.err, "oops\n");

  // The shell gives up its standard output before it sleeps, so the end of that stream must not be
  // taken for the end of the process. The limit of 200 ms still has to stop a 30 s sleep.
  CommandOutput slow = runner.run({"/bin/sh", "-c", "exec >/dev/null; sleep 30"}, {}, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);

  // A program that cannot be run is reported through started, not through an exception.
  EXPECT_FALSE(runner.run({"/nonexistent/tool"}, {}, std::chrono::seconds(1)).started);
  EXPECT_FALSE(runner.run({"sh", "-c", "true"}, {}, std::chrono::seconds(1)).started);  // relative path refused
}

}  // namespace
}  // namespace quillon
