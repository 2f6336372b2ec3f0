/*
 * Samples system metrics from a temporary folder that takes the place of /proc, /sys, the firmware
 * tool and the data folder, with a clock moved by hand and a log that keeps its lines. The fixture
 * first writes sources that all work; a test then changes or removes some, builds the logger and
 * compares the sample text. Processor percentages need two samples, because the first sets the
 * baseline for the second. The tests that call start() check instead whether the thread runs, what
 * is logged and what the telemetry file holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "core/Logger.h"
#include "core/SystemMetrics.h"
#include "support/TestSupport.h"

using quillon::SystemMetricsLogger;
using quillon::SystemMetricsSettings;
using quillon::test::read_file;
using quillon::test::TempDir;
using quillon::test::write_file;

namespace {

// Lines are kept as the level name, a blank and the message. The mutex covers writes from a
// telemetry thread; the tests read lines without it, so they do so only when no such thread is
// running.
struct RecordingLogger : quillon::LoggerClass {
  std::mutex mutex;
  std::vector<std::string> lines;
  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(level_name(level)) + " " + message);
  }
};

// The file is run directly as a program, so it needs both the #! line and the execute bits.
void write_script(const std::filesystem::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body + "\n");
  ::chmod(file.c_str(), 0755);
}

// Tests change settings before they build their logger. The clock stands still unless a test moves
// it.
struct MetricsFixture : testing::Test {
  TempDir dir;
  RecordingLogger log;
  double clock = 1000.0;
  SystemMetricsSettings settings;

  void SetUp() override {
    std::filesystem::create_directories(dir / "proc/self");
    std::filesystem::create_directories(dir / "sys/class/thermal/thermal_zone0");
    std::filesystem::create_directories(dir / "data");
    // In the sample, 447488 kB / 1024 is 437M available and 147456 kB is 144M free. Used swap is
    // 524288 - 160768 = 363520 kB, which is 355M or 69 %.
    write_file(dir / "proc/meminfo",
               "MemTotal:        1000000 kB\nMemFree:          147456 kB\nMemAvailable:     447488 kB\n"
               "SwapTotal:        524288 kB\nSwapFree:         160768 kB\n");
    // The baseline has 10000 ticks in total, of which idle and iowait make 8500, so 1500 are busy.
    set_cpu(1000, 0, 500, 8000, 500);
    set_self(200, 100);
    // The second number is the resident size in pages, the one behind quillon_rss.
    write_file(dir / "proc/self/statm", "50000 33792 1000 1 0 2000 0\n");
    write_file(dir / "sys/class/thermal/thermal_zone0/temp", "62437\n");
    write_script(dir / "vcgencmd", "echo throttled=0x0");
    settings.data_folder = dir / "data";
    settings.proc_root = dir / "proc";
    settings.sys_root = dir / "sys";
    settings.vcgencmd = dir / "vcgencmd";
    // Reads the member at each call, so adding to clock is enough to let time pass for a logger
    // already built.
    settings.monotonic_seconds = [this] { return clock; };
  }
  // The cpu0 line follows the total as in a real /proc/stat; its small numbers would spoil the
  // result if they were read as the total.
  void set_cpu(int user, int nice, int system, int idle, int iowait) {
    write_file(dir / "proc/stat", "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
                                      std::to_string(system) + " " + std::to_string(idle) + " " +
                                      std::to_string(iowait) + " 0 0 0 0 0\ncpu0 1 2 3 4 5\n");
  }
  // The process name holds blanks and brackets, so the numbers are found only by counting from the
  // last closing bracket.
  void set_self(long utime, long stime) {
    write_file(dir / "proc/self/stat", "1234 (quillon (x) y) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
                                           std::to_string(stime) + " 0 0 20 0 1 0 100 0 0\n");
  }
};

}  // namespace

TEST_F(MetricsFixture, SampleLineFromFixtures) {
  SystemMetricsLogger metrics(settings, log);
  std::string first = metrics.format_sample();  // sets the baselines
  // Host: busy 1500 -> 1500+710, total 10000 -> 10000+1000: 71.0 %.
  set_cpu(1600, 0, 610, 8200, 590);
  // Own: 3.00 s -> 3.71 s of processor time over 1.0 s: 71 %.
  set_self(250, 121);
  // Without this step no time would lie between the samples, and the own share of 0.71 s would
  // have nothing to be divided by.
  clock += 1.0;
  // Sizes are rounded down: 3 MiB and 5 bytes show as 3M, and 1023 bytes as 0K.
  write_file(dir / "data/buffer.db", std::string(3 * 1048576 + 5, 'x'));
  write_file(dir / "data/buffer.db-wal", std::string(1023, 'x'));
  std::string sample = metrics.format_sample();
  // The page size differs between machines, so the expected value is worked out here: 33792 pages
  // of 4096 bytes are 132M.
  long page = ::sysconf(_SC_PAGESIZE);
  std::string rss = std::to_string(33792LL * page / 1048576);
  EXPECT_EQ(sample, "cpu=71% mem_avail=437M mem_free=144M swap=355M(69%) quillon_rss=" + rss +
                        "M quillon_cpu=71% temp=62.4C throttled=0x0 uv=0/0 freq=0/0 throt=0/0 tcap=0/0 db=3M wal=0K");
}

// Absent database files count as size 0, not as a failure. quillon_rss fails although statm is
// still there, so it does not stand on that file alone.
TEST_F(MetricsFixture, FailingSourcesGiveTheirFailureValues) {
  std::filesystem::remove(dir / "proc/meminfo");
  std::filesystem::remove(dir / "proc/stat");
  std::filesystem::remove(dir / "proc/self/stat");
  write_file(dir / "sys/class/thermal/thermal_zone0/temp", "hot\n");
  settings.vcgencmd = dir / "missing-tool";
  SystemMetricsLogger metrics(settings, log);
  EXPECT_EQ(metrics.format_sample(),
            "cpu=-1% mem_avail=-1M mem_free=-1M swap=-1M(-1%) quillon_rss=-1M quillon_cpu=-1% temp=?C throttled=? "
            "uv=?/? freq=?/? throt=?/? tcap=?/? db=0M wal=0K");
}

// A swap total of 0 must not be used as a divisor. -500 tests the sign: whole degrees alone would
// be 0 and lose the minus.
TEST_F(MetricsFixture, NoSwapAndNegativeTemperature) {
  write_file(dir / "proc/meminfo", "MemFree: 1024 kB\nMemAvailable: 2048 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  write_file(dir / "sys/class/thermal/thermal_zone0/temp", "-500");
  SystemMetricsLogger metrics(settings, log);
  std::string sample = metrics.format_sample();
  EXPECT_NE(sample.find("swap=0M(0%)"), std::string::npos) << sample;
  EXPECT_NE(sample.find("temp=-0.5C"), std::string::npos) << sample;
}

// The text after "throttled=" is shown as it came, even when it can't be decoded, as with zz. A
// missing prefix, a failing exit status or a timeout gives "?" instead.
TEST_F(MetricsFixture, FirmwareToolOutcomes) {
  struct Case {
    const char* script;
    const char* expected;  // throttled= field onwards
  };
  const Case cases[] = {
      {"echo throttled=0xa0002", "throttled=0xa0002 uv=0/0 freq=1/1 throt=0/0 tcap=0/1"},
      {"echo throttled=", "throttled= uv=?/? freq=?/? throt=?/? tcap=?/?"},
      {"echo 0x0", "throttled=? uv=?/? freq=?/? throt=?/? tcap=?/?"},
      {"echo throttled=0x1; exit 3", "throttled=? uv=?/? freq=?/? throt=?/? tcap=?/?"},
      {"echo throttled=zz", "throttled=zz uv=?/? freq=?/? throt=?/? tcap=?/?"},
      {"exec sleep 30", "throttled=? uv=?/? freq=?/? throt=?/? tcap=?/?"},
  };
  // Keeps the sleep row short: the tool would otherwise hold the sample until a longer limit or
  // for 30 s.
  settings.vcgencmd_timeout = std::chrono::milliseconds(300);
  for (const auto& c : cases) {
    write_script(dir / "vcgencmd", c.script);
    SystemMetricsLogger metrics(settings, log);
    std::string sample = metrics.format_sample();
    std::size_t from = sample.find("throttled="), to = sample.find(" db=");
    EXPECT_EQ(sample.substr(from, to - from), c.expected) << c.script;
  }
}

// The left digits come from bits 0 to 3 and the right ones from bits 16 to 19, in the order uv,
// freq, throt, tcap. 0xa0002 has bits 1, 17 and 19 set, so freq=1/1 and tcap=0/1. Outer blanks, an
// upper-case prefix, an underscore and a missing prefix are accepted.
TEST(SystemMetricsDecode, ThrottleBits) {
  struct Case {
    std::optional<std::string> hex;
    const char* expected;
  };
  const Case cases[] = {
      {"0x0", "uv=0/0 freq=0/0 throt=0/0 tcap=0/0"},     {"0x1", "uv=1/0 freq=0/0 throt=0/0 tcap=0/0"},
      {"0x10000", "uv=0/1 freq=0/0 throt=0/0 tcap=0/0"}, {"0xa0002", "uv=0/0 freq=1/1 throt=0/0 tcap=0/1"},
      {" 0X5_0005 ", "uv=1/1 freq=0/0 throt=1/1 tcap=0/0"}, {"f", "uv=1/0 freq=1/0 throt=1/0 tcap=1/0"},
      {"", "uv=?/? freq=?/? throt=?/? tcap=?/?"},        {"0xg", "uv=?/? freq=?/? throt=?/? tcap=?/?"},
      {std::nullopt, "uv=?/? freq=?/? throt=?/? tcap=?/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemMetricsLogger::decode_throttled(c.hex), c.expected) << c.hex.value_or("none");
}

// The file must not exist afterwards: start() gives up before it writes the marker.
TEST_F(MetricsFixture, StartWithoutSerialOnlyLogs) {
  for (std::optional<std::string> serial : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("UNKNOWN")}) {
    log.lines.clear();
    SystemMetricsLogger metrics(settings, log);
    metrics.start(serial);
    EXPECT_FALSE(metrics.running());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO system_metrics: no device serial detected — telemetry disabled"}));
    EXPECT_FALSE(std::filesystem::exists(metrics.file()));
  }
}

TEST_F(MetricsFixture, StartWritesMarkerThenSamplesAndOnlyOnce) {
  // No delay brings the first sample at once, and the 60 s interval keeps a second one out, so the
  // file ends at two lines.
  settings.first_sample_delay = std::chrono::milliseconds(0);
  settings.sample_interval = std::chrono::milliseconds(60000);
  SystemMetricsLogger metrics(settings, log);
  metrics.start("unknown");  // only the upper-case text disables it
  metrics.start("again");
  EXPECT_TRUE(metrics.running());
  std::string text;
  // Polls for up to 5 s until both the marker and the first sample are complete lines.
  for (int i = 0; i < 500; ++i) {
    text = read_file(metrics.file());
    if (std::count(text.begin(), text.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Ends the thread before log.lines is read without its lock.
  metrics.stop();
  // A dot does not match a newline here, so the pattern accepts exactly two lines.
  std::regex marker(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} === system_metrics logger started \(serial=unknown, interval=60s, file=.*system_metrics\.log\) ===\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} cpu=.* wal=0K\n$)");
  EXPECT_TRUE(std::regex_match(text, marker)) << text;
  EXPECT_EQ(log.lines, (std::vector<std::string>{"INFO system_metrics: telemetry thread started (serial=unknown)"}));
}

// The same missing file only gives -1 values in format_sample(), but it keeps start() from running
// at all.
TEST_F(MetricsFixture, MissingStatisticsFacilityDisables) {
  std::filesystem::remove(dir / "proc/meminfo");
  SystemMetricsLogger metrics(settings, log);
  metrics.start("Q1");
  EXPECT_FALSE(metrics.running());
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(log.lines[0].rfind("WARNING system_metrics: ", 0), 0u);
  EXPECT_NE(log.lines[0].find(" not available — telemetry disabled"), std::string::npos);
}
