// The support archive: the log folder with a consistent copy of a database
// being written, each instrument's setup under a safe name, system
// information, old archives removed, and the download route's access rule.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <sstream>

#include "web/SupportArchive.h"
#include "web/WebTestSupport.h"

namespace quillon::test {
namespace {

namespace fs = std::filesystem;

// Returns the command's standard output, zero bytes included. The exit status is dropped and a
// pipe that cannot be opened gives an empty string, so callers have to check the text itself.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Counts the rows of table t; -1 stands for a failure, which keeps a missing file or table apart
// from an empty one. Opening read-only also keeps SQLite from creating a missing file.
int sqlite_rows(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  int rows = -1;
  // A failed open shows up here: the prepare then fails too and rows stays -1.
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    rows = sqlite3_column_int(st, 0);
  }
  // Finalized before the close, since sqlite3_close refuses while a statement is open; a null
  // statement is accepted.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The type is fixed at "870", so tests vary the serial and the way the setup call ends: with a
// text, with nothing or with an exception.
InstrumentSetupSource device(const std::string& serial, std::function<std::optional<std::string>()> setup) {
  return InstrumentSetupSource{"870", serial, std::move(setup)};
}

class SupportArchive : public ::testing::Test {
 protected:
  // Pauses are cut to keep the tests quick, and the fixed local address gives the network section
  // a line the test can match exactly.
  SupportArchiveSettings settings() {
    SupportArchiveSettings s;
    s.dataFolder = data_.path();
    s.pauseBeforeSending = std::chrono::milliseconds(0);
    s.systemInfo.cpuSample = std::chrono::milliseconds(10);
    s.systemInfo.localAddress = [] { return std::string("127.0.0.1"); };
    return s;
  }
  TempDir data_;
};

TEST_F(SupportArchive, HoldsTheLogsAConsistentDatabaseCopyTheSetupsAndSystemInformation) {
  fs::create_directories(data_ / "logs" / "older");
  write_file(data_ / "logs" / "debug.log", "line\n");
  write_file(data_ / "logs" / "older" / "debug.log.1", "old\n");
  // A database in WAL mode whose rows are still only in the log: a plain
  // file copy would miss them.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((data_ / "database.db").c_str(), &writer), SQLITE_OK);
  // WAL is switched on before the table is created, so even t itself lies in the log, and
  // wal_autocheckpoint=0 keeps SQLite from moving pages into database.db on its own.
  sqlite3_exec(writer, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x);", nullptr, nullptr, nullptr);
  // Each insert commits by itself, so a consistent copy has to show all 50 rows.
  for (int i = 0; i < 50; ++i) sqlite3_exec(writer, "INSERT INTO t VALUES (randomblob(100))", nullptr, nullptr, nullptr);

  // In order: a good device, a serial unfit for a file name, one without a setup, one that throws,
  // and a good one again, which shows that the failures before it do not end the loop.
  std::vector<InstrumentSetupSource> devices = {
      device("870001", [] { return std::optional<std::string>("Ostrel-setup-1"); }),
      device("../../escape", [] { return std::optional<std::string>("bad"); }),
      device("870003", [] { return std::optional<std::string>(); }),
      device("870004", []() -> std::optional<std::string> { throw std::runtime_error("Disconnected"); }),
      device("870005", [] { return std::optional<std::string>("Ostrel-setup-5"); }),
  };
  fs::path zip = build_support_archive(settings(), [&] { return devices; });
  // Closed only after the archive is built: closing the last connection would checkpoint the log
  // into database.db, and then a plain file copy would pass as well.
  sqlite3_close(writer);

  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(zip.parent_path(), data_.path());
  // rfind from position 0 can match only at the start, so a result of 0 means the name begins with
  // this prefix.
  EXPECT_EQ(zip.filename().string().rfind("Quillon_logs_", 0), 0u);
  EXPECT_EQ(sqlite_rows(data_ / "logs" / "database.db"), 50);
  EXPECT_EQ(read_file(data_ / "logs" / "device_setups" / "870_870001_setup.rzs"), "Ostrel-setup-1");
  EXPECT_EQ(read_file(data_ / "logs" / "device_setups" / "870_870005_setup.rzs"), "Ostrel-setup-5");
  EXPECT_FALSE(fs::exists(data_ / "logs" / "device_setups" / "870_870003_setup.rzs"));
  EXPECT_FALSE(fs::exists(data_ / "escape_setup.rzs"));
  // Exactly the two good setups: the refused, the empty and the failing device left no file under
  // any other name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "logs" / "device_setups"), fs::directory_iterator{}), 2);
  // Messages go to the log folder under basePath, not to the one under data_, so the test searches
  // for its lines and does not compare the whole file.
  const std::string errors = read_file(constants().basePath / "logs" / "warning.log");
  EXPECT_NE(errors.find("Error downloading setup for device 870004: Disconnected"), std::string::npos);
  EXPECT_NE(errors.find("Error downloading setup for device ../../escape"), std::string::npos);

  const std::string info = read_file(data_ / "logs" / "system_info.txt");
  // The headings include their line breaks, so the spacing between sections is checked as well.
  for (const char* heading : {"=== System Information ===\n\nDate and Time: ", "=== Memory Information ===",
                              "=== Network Information ===\nLocal IP Address: 127.0.0.1\n\n\nInterface: ",
                              "=== System Metrics ===", "System Type: 64-bit", "CPU Usage: ", "System Uptime: "}) {
    EXPECT_NE(info.find(heading), std::string::npos) << heading;
  }

  // unzip -t reads each entry and compares its checksum; the exit status is 0 only when the
  // archive is sound.
  EXPECT_EQ(std::system(("unzip -tq '" + zip.string() + "' >/dev/null 2>&1").c_str()), 0);
  // -Z1 prints bare names, one a line, in the archive's own order, which the check below relies
  // on.
  std::istringstream names(run_text("unzip -Z1 '" + zip.string() + "'"));
  std::vector<std::string> entries;
  for (std::string line; std::getline(names, line);) entries.push_back(line);
  // The log folder's own files first, then each subfolder's.
  const auto first_sub = std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return e.find('/') != std::string::npos; });
  // From the first name with a slash onwards each name needs one, so no file of the log folder
  // itself may follow. With no such name the range is empty and this passes; the lookup of
  // older/debug.log.1 below covers that case.
  EXPECT_TRUE(std::all_of(first_sub, entries.end(), [](const std::string& e) { return e.find('/') != std::string::npos; }));
  for (const char* name : {"debug.log", "database.db", "system_info.txt", "older/debug.log.1",
                           "device_setups/870_870001_setup.rzs"}) {
    EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
  }
  EXPECT_EQ(run_text("unzip -p '" + zip.string() + "' device_setups/870_870001_setup.rzs"), "Ostrel-setup-1");
}

// The exception must not cost the user the archive: it is still built, and its message opens
// system_info.txt ahead of the basic facts.
TEST_F(SupportArchive, AFailingInstrumentListGivesTheFallbackText) {
  fs::path zip = build_support_archive(settings(), []() -> std::vector<InstrumentSetupSource> {
    throw std::runtime_error("the registry cannot be read");
  });
  ASSERT_FALSE(zip.empty());
  const std::string info = read_file(data_ / "logs" / "system_info.txt");
  EXPECT_EQ(info.rfind("Error collecting system information: the registry cannot be read\nBasic OS info: ", 0), 0u);
  EXPECT_NE(info.find("\nExecutable Path: "), std::string::npos);
}

TEST_F(SupportArchive, ArchivesOlderThanThreeDaysAreRemoved) {
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::string name;
    std::chrono::hours age;
    bool folder;
    bool stays;
  };
  // Only the first case is removed: 96 hours against the 72 allowed, the exact prefix, .zip at the
  // end, and a regular file. Each of the others fails one of these conditions.
  const std::vector<Case> cases = {
      {"Quillon_logs_200101.zip", std::chrono::hours(24 * 4), false, false},
      {"Quillon_logs_200102.zip", std::chrono::hours(24 * 2), false, true},
      {"quillon_logs_200103.zip", std::chrono::hours(24 * 9), false, true},  // letter case counts
      {"Quillon_logs_200104.zip.bak", std::chrono::hours(24 * 9), false, true},
      {"Quillon_logs_folder.zip", std::chrono::hours(24 * 9), true, true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      fs::create_directory(data_ / c.name);
    } else {
      write_file(data_ / c.name, "old");
    }
    // Set last, because creating or writing the entry stamps it with the current time.
    fs::last_write_time(data_ / c.name, now - c.age);
  }
  remove_zips_older_than(data_.path(), 3);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(data_ / c.name), c.stays) << c.name;
  EXPECT_NE(read_file(constants().basePath / "logs" / "warning.log").find("deleting log zip"), std::string::npos);
}

TEST(SystemInfo, UptimeIsWrittenInDaysAndClockTime) {
  struct Case {
    long long seconds;
    std::string text;
  };
  // 26 * 3600 + 5 is 93605 seconds: one day of 86400 leaves 7205, which is 2:00:05. Hours are not
  // padded, "day" takes its plural from the count, and below one day the day part is left out.
  for (const auto& c : std::vector<Case>{{26 * 3600 + 5, "1 day, 2:00:05"}, {59 * 60, "0:59:00"},
                                         {12 * 86400 + 9, "12 days, 0:00:09"}, {0, "0:00:00"}}) {
    EXPECT_EQ(uptime_text(c.seconds), c.text);
  }
}

TEST(SetupNames, OnlySafeTypesAndSerialsBecomeFileNames) {
  EXPECT_EQ(setup_file_name("870", "870001"), "870_870001_setup.rzs");
  // Empty and dot names, both kinds of slash, a line break, a space and a semicolon: each is
  // refused with an empty result and not turned into a cleaned-up name.
  for (const char* serial : {"", ".", "..", "a/b", "a\\b", "x\ny", "a b", "a;b"}) {
    EXPECT_FALSE(setup_file_name("870", serial)) << serial;
  }
}

class ArchiveRoute : public ReadyFront {
 protected:
  // The test client always connects over loopback, so callerAddress is what makes the front see a
  // caller from elsewhere.
  int start(const std::string& caller) {
    return ready_front([&](WebAppSettings& s) { s.callerAddress = caller; });
  }
};

TEST_F(ArchiveRoute, ARefusedCallerGets403AndTheDiskIsUntouched) {
  services_.allowArchive = false;
  const int port = start("192.168.5.30");
  HttpResult r = http_get(port, "/download-logs", {{"Cookie", "token=abc"}, {"X-Forwarded-For", "127.0.0.1"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "Invalid or missing token");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(services_.askedIp, "192.168.5.30");
  EXPECT_EQ(services_.askedToken, "abc");
  // No logs folder means the refusal came before any collecting began.
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

TEST_F(ArchiveRoute, AnAllowedCallerDownloadsTheArchiveAsAnAttachment) {
  // allowArchive is true by default, so no cookie is needed here.
  const int port = start("127.0.0.1");
  HttpResult r = http_get(port, "/download-logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  auto disposition = r.header("Content-Disposition");
  ASSERT_TRUE(disposition);
  EXPECT_EQ(disposition->rfind("attachment; filename=Quillon_logs_", 0), 0u);
  // A zip file with entries starts with the letters PK, so this tells an archive from an error
  // text.
  EXPECT_EQ(r.body.substr(0, 2), "PK");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace quillon::test
