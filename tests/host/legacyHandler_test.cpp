/*
 * Runs the start-up repairs of a systemd unit file and a hostapd configuration on copies in
 * temporary folders. ensure_killmode_process adds a KillMode line, disable_TKIP shortens one
 * cipher line, and run_legacy_fixups applies both in turn. The tables compare each file before and
 * after, and also check that a file needing no change is not written and that a second run finds
 * nothing to do.
 */
#include "host/legacyHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Test names may hold only letters, digits and '_'.
std::string case_name(std::string_view label) {
  std::string name(label);
  for (char& c : name) {
    // Each character outside the allowed set becomes its own underscore, so "unit, service,
    // install" turns into "unit__service__install". Labels must stay distinct after this, because
    // GoogleTest refuses duplicate names.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

struct UnitCase {
  const char* label;
  std::string before;
  std::string after;  // same as before: the file must not be written
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.label; }

class UnitLayouts : public ::testing::TestWithParam<UnitCase> {};

// The return value must say whether the file was written, which the test works out by comparing
// the two texts of the row.
TEST_P(UnitLayouts, KillModeGoesIntoTheFirstServiceSection) {
  const UnitCase& c = GetParam();
  TempDir dir;
  const fs::path unit = dir / "quillon.service";
  write_file(unit, c.before);
  // Time and inode are taken after the test's own write, so a later difference can come only from
  // the call under test.
  const auto stamp_before = fs::last_write_time(unit);
  struct stat st_before {};
  ::stat(unit.c_str(), &st_before);
  std::ostringstream out;

  const bool written = ensure_killmode_process(unit, out);
  EXPECT_EQ(read_file(unit), c.after) << c.label;
  EXPECT_EQ(written, c.after != c.before) << c.label;
  EXPECT_EQ(out.str(), "") << c.label;
  if (!written) {
    struct stat st_after {};
    ::stat(unit.c_str(), &st_after);
    // Equal text alone would not show that the file was left alone. Replacing it through a
    // temporary file gives it another inode, and writing it in place moves its time stamp.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << c.label;
    EXPECT_EQ(fs::last_write_time(unit), stamp_before) << c.label;
  }
  // A second start changes nothing.
  EXPECT_FALSE(ensure_killmode_process(unit, out)) << c.label;
}

// The new line goes at the end of the first [Service] section, directly before the next header, so
// blank lines and comments such as "# end" stay above it. A header may be indented and have text
// after its bracket, but "[Services]" is no match. KillMode= anywhere in the file, even in a
// comment, prevents the change, while "killmode=" does not. A missing final line end is added
// first, and the inserted line ends in a plain \n even among Windows line ends.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitLayouts,
    ::testing::Values(
        UnitCase{"unit, service, install",
                 "[Unit]\nDescription=Q\n\n[Service]\nExecStart=/opt/q\n\n# end\n[Install]\nWantedBy=multi-user.target\n",
                 "[Unit]\nDescription=Q\n\n[Service]\nExecStart=/opt/q\n\n# end\nKillMode=process\n[Install]\n"
                 "WantedBy=multi-user.target\n"},
        UnitCase{"service last", "[Unit]\nA=1\n[Service]\nExecStart=/opt/q\n",
                 "[Unit]\nA=1\n[Service]\nExecStart=/opt/q\nKillMode=process\n"},
        UnitCase{"service last without final line end", "[Service]\nExecStart=/opt/q",
                 "[Service]\nExecStart=/opt/q\nKillMode=process\n"},
        UnitCase{"two service sections", "[Service]\nA=1\n[Service]\nB=2\n[Install]\n",
                 "[Service]\nA=1\nKillMode=process\n[Service]\nB=2\n[Install]\n"},
        UnitCase{"indented header with more after it", "  [Service]X \nA=1\n\t[Install]\n",
                 "  [Service]X \nA=1\nKillMode=process\n\t[Install]\n"},
        UnitCase{"other name is no service header", "[Services]\nA=1\n", "[Services]\nA=1\n"},
        UnitCase{"existing setting", "[Service]\nKillMode=mixed\n[Install]\n",
                 "[Service]\nKillMode=mixed\n[Install]\n"},
        UnitCase{"setting in a comment elsewhere", "# KillMode=none\n[Service]\nA=1\n",
                 "# KillMode=none\n[Service]\nA=1\n"},
        UnitCase{"no service section", "[Unit]\nA=1\n[Install]\n", "[Unit]\nA=1\n[Install]\n"},
        UnitCase{"empty file", "", ""},
        UnitCase{"windows line ends", "[Service]\r\nA=1\r\n[Install]\r\n",
                 "[Service]\r\nA=1\r\nKillMode=process\n[Install]\r\n"},
        UnitCase{"lower-case key is another key", "[Service]\nkillmode=process\n",
                 "[Service]\nkillmode=process\nKillMode=process\n"}),
    [](const auto& info) { return case_name(info.param.label); });

// A missing unit file is no exception here: the call returns false and writes one message to the
// stream.
TEST(UnitFixup, MissingUnitFileIsReportedAndNotCreated) {
  TempDir dir;
  std::ostringstream out;
  EXPECT_FALSE(ensure_killmode_process(dir / "quillon.service", out));
  EXPECT_EQ(out.str(), "Error: " + (dir / "quillon.service").string() + " no service file found.\n");
  EXPECT_FALSE(fs::exists(dir / "quillon.service"));
}

TEST(UnitFixup, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path unit = dir / "quillon.service";
  write_file(unit, "[Service]\nA=1\n");
  // Mode 0640 differs from the usual modes of a newly created file, so a rewrite that did not
  // carry the mode over would show.
  fs::permissions(unit, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(ensure_killmode_process(unit));
  EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Directory iterators leave out "." and "..", so a count of 1 means that the unit file is the
  // only entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

struct HostapdCase {
  const char* label;
  std::string before;
  std::string after;
};
// Names the case in test listings instead of a byte dump.
void PrintTo(const HostapdCase& c, std::ostream* os) { *os << c.label; }

class HostapdLayouts : public ::testing::TestWithParam<HostapdCase> {};

// The cipher line is replaced only when its whole text matches, so a different order, a second
// blank or another key leaves the file as it is.
TEST_P(HostapdLayouts, OnlyTheExactOldCipherLineChanges) {
  const HostapdCase& c = GetParam();
  TempDir dir;
  const fs::path conf = dir / "hostapd.conf";
  write_file(conf, c.before);
  struct stat before {};
  ::stat(conf.c_str(), &before);
  EXPECT_EQ(disable_TKIP(conf), c.after != c.before) << c.label;
  EXPECT_EQ(read_file(conf), c.after) << c.label;
  if (c.after == c.before) {
    struct stat after {};
    ::stat(conf.c_str(), &after);
    // An unchanged inode shows that the file was not replaced by an identical copy.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
  }
  // The shortened line no longer matches the old one, so a second run has nothing to change.
  EXPECT_FALSE(disable_TKIP(conf)) << c.label;
}

// Blanks at both ends are ignored when comparing and dropped when writing: "  wpa_pairwise=TKIP
// CCMP \t" becomes "wpa_pairwise=CCMP". A last line without a line end gets one. A line with TKIP
// alone stays, as does a line that is commented out.
INSTANTIATE_TEST_SUITE_P(
    Table, HostapdLayouts,
    ::testing::Values(
        HostapdCase{"plain", "ssid=q\nwpa=2\nwpa_pairwise=TKIP CCMP\nrsn_pairwise=CCMP\n",
                    "ssid=q\nwpa=2\nwpa_pairwise=CCMP\nrsn_pairwise=CCMP\n"},
        HostapdCase{"indented with trailing blanks", "  wpa_pairwise=TKIP CCMP \t\nx=1\n", "wpa_pairwise=CCMP\nx=1\n"},
        HostapdCase{"last line without line end", "x=1\nwpa_pairwise=TKIP CCMP", "x=1\nwpa_pairwise=CCMP\n"},
        HostapdCase{"other order", "wpa_pairwise=CCMP TKIP\n", "wpa_pairwise=CCMP TKIP\n"},
        HostapdCase{"TKIP alone", "wpa_pairwise=TKIP\n", "wpa_pairwise=TKIP\n"},
        HostapdCase{"commented out", "#wpa_pairwise=TKIP CCMP\n", "#wpa_pairwise=TKIP CCMP\n"},
        HostapdCase{"two blanks", "wpa_pairwise=TKIP  CCMP\n", "wpa_pairwise=TKIP  CCMP\n"},
        HostapdCase{"other key", "rsn_pairwise=TKIP CCMP\n", "rsn_pairwise=TKIP CCMP\n"},
        HostapdCase{"already fixed", "wpa_pairwise=CCMP\n", "wpa_pairwise=CCMP\n"}),
    [](const auto& info) { return case_name(info.param.label); });

TEST(HostapdFixup, KeepsTheSecretFilesMode) {
  TempDir dir;
  const fs::path conf = dir / "hostapd.conf";
  write_file(conf, "wpa_passphrase=x\nwpa_pairwise=TKIP CCMP\n");
  // The file holds the hotspot passphrase, so its 0600 mode has to survive the rewrite; otherwise
  // other accounts on the host could read it.
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(disable_TKIP(conf));
  EXPECT_EQ(fs::status(conf).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Unlike a missing unit file, a missing hostapd configuration throws, and the call must not create
// the file on its way out.
TEST(HostapdFixup, MissingConfigurationIsAnError) {
  TempDir dir;
  EXPECT_THROW(disable_TKIP(dir / "hostapd.conf"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "hostapd.conf"));
}

// One stream serves all three calls, so the checks on its text build on each other: it has to be
// empty after the first two for the last comparison to hold.
TEST(LegacyFixups, RunOnlyOnTheUnitAndInOrder) {
  TempDir dir;
  LegacyPaths paths{dir / "quillon.service", dir / "hostapd.conf"};
  write_file(paths.unit, "[Service]\nA=1\n");
  write_file(paths.hostapd, "wpa_pairwise=TKIP CCMP\n");
  std::ostringstream out;

  run_legacy_fixups("", paths, out);
  // The first call must leave both files exactly as they were written; only the call with an
  // identifier changes them.
  EXPECT_EQ(read_file(paths.unit), "[Service]\nA=1\n");
  EXPECT_EQ(read_file(paths.hostapd), "wpa_pairwise=TKIP CCMP\n");

  run_legacy_fixups("QG5-0042", paths, out);
  EXPECT_EQ(read_file(paths.unit), "[Service]\nA=1\nKillMode=process\n");
  EXPECT_EQ(read_file(paths.hostapd), "wpa_pairwise=CCMP\n");
  EXPECT_EQ(out.str(), "");

  // A missing unit file is reported and the hotspot fix-up still runs.
  fs::remove(paths.unit);
  // The earlier run already shortened this line. Without putting the old one back, the last check
  // would pass even if the hotspot repair had been skipped.
  write_file(paths.hostapd, "wpa_pairwise=TKIP CCMP\n");
  run_legacy_fixups("QG5-0042", paths, out);
  // The message names the unit file's full path, and nothing from the hotspot repair may follow
  // it.
  EXPECT_EQ(out.str(), "Error: " + paths.unit.string() + " no service file found.\n");
  EXPECT_EQ(read_file(paths.hostapd), "wpa_pairwise=CCMP\n");
}

}  // namespace
}  // namespace quillon
