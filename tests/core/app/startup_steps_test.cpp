// The entry point's host steps: the open-file limit and the QG500 unit's
// file fix-ups, where a missing file is a log line and never a failed start.
#include <gtest/gtest.h>

#include <sys/resource.h>


#include "core/app/StartupSteps.h"
#include "support/CaptureLog.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

TEST(StartupSteps, OpenFileLimitIsRaisedToTheHardLimitAndLogged) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  test::CaptureLog log;
  raise_open_file_limit(log);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_NE(log.all().find("Open file limit"), std::string::npos) << log.all();
  EXPECT_NE(log.all().find("(was " + std::to_string(lowered.rlim_cur) + ")"), std::string::npos) << log.all();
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
    test::CaptureLog log;
    EXPECT_NO_THROW(run_unit_fixups(c.serial, log, paths));
    if (c.unitAfter) {
      EXPECT_EQ(test::read_file(paths.unit), c.unitAfter);
    } else {
      EXPECT_FALSE(std::filesystem::exists(paths.unit));
    }
    if (c.hotspotAfter) {
      EXPECT_EQ(test::read_file(paths.hostapd), c.hotspotAfter);
    } else {
      EXPECT_FALSE(std::filesystem::exists(paths.hostapd));
    }
    if (*c.logged) {
      EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
    } else {
      EXPECT_EQ(log.all(), "");
    }
  }
}

}  // namespace
}  // namespace quillon
