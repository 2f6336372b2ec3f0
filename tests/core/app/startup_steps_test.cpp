// The entry point's host steps: the open-file limit and the QG500 unit's
// file fix-ups, where a missing file is a log line and never a failed start.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <mutex>

#include "core/app/StartupSteps.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

// A log that keeps all it is given in one string, whatever the level. The lock lets a test read
// the text while another thread writes.
class KeptLines : public LoggerClass {
 public:
  void write(Level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    text_ += message + "\n";
  }
  // Switches every category on, so no message is left out for its category.
  bool category_enabled(std::string_view) const override { return true; }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST(StartupSteps, OpenFileLimitIsRaisedToTheHardLimitAndLogged) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Only the soft limit is changed. A process without privileges could not raise the hard limit
  // again after lowering it.
  rlimit lowered = before;
  // Capped by the hard limit, since a soft limit above it is rejected. With a hard limit of 4096
  // the soft one drops to 256, must come back as 4096, and the log must say "(was 256)".
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  KeptLines log;
  raise_open_file_limit(log);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_NE(log.text().find("Open file limit"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("(was " + std::to_string(lowered.rlim_cur) + ")"), std::string::npos) << log.text();
}

TEST(StartupSteps, UnitFixupsRunOnlyOnTheUnitAndMissingFilesAreLogLines) {
  struct Case {
    const char* name;
    std::string serial;
    bool unitFile, hotspotFile;
    const char* unitAfter;     // null: no file
    const char* hotspotAfter;  // null: no file
    const char* logged;        // part of the log; empty: nothing
  };
  // An empty serial means this is not the unit: both files are there, yet they stay as they are
  // and nothing is logged. On the unit, KillMode is added to the service file and TKIP is dropped
  // from the hotspot ciphers. The two fix-ups are independent, so a missing service file must not
  // keep the hotspot file from being changed.
  const Case cases[] = {
      {"not the unit", "", true, true, "[Service]\nA=1\n", "wpa_pairwise=TKIP CCMP\n", ""},
      {"both files", "QG5-0042", true, true, "[Service]\nA=1\nKillMode=process\n", "wpa_pairwise=CCMP\n", ""},
      {"no hotspot file", "QG5-0042", true, false, "[Service]\nA=1\nKillMode=process\n", nullptr,
       "no hotspot configuration found"},
      {"no unit file", "QG5-0042", false, true, nullptr, "wpa_pairwise=CCMP\n", "no service file found"},
      {"neither", "QG5-0042", false, false, nullptr, nullptr, "no service file found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    LegacyPaths paths{dir / "quillon.service", dir / "hostapd.conf"};
    if (c.unitFile) test::write_file(paths.unit, "[Service]\nA=1\n");
    if (c.hotspotFile) test::write_file(paths.hostapd, "wpa_pairwise=TKIP CCMP\n");
    KeptLines log;
    EXPECT_NO_THROW(run_unit_fixups(c.serial, log, paths));
    // A null expectation means more than "not checked": the fix-up must not create the missing
    // file.
    if (c.unitAfter) EXPECT_EQ(test::read_file(paths.unit), c.unitAfter);
    else EXPECT_FALSE(std::filesystem::exists(paths.unit));
    if (c.hotspotAfter) EXPECT_EQ(test::read_file(paths.hostapd), c.hotspotAfter);
    else EXPECT_FALSE(std::filesystem::exists(paths.hostapd));
    // An empty expectation demands an empty log, so fix-ups that succeed must stay silent too.
    if (*c.logged) EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    else EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace quillon
