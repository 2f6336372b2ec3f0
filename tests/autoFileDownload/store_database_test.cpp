// database.db: its set-up at start, its records and the mending of a file
// that is not a database.
#include <sqlite3.h>

#include "autoFileDownload/StoreDatabase.h"
#include "autoFileDownload/StoreTestSupport.h"

namespace quillon::test {
namespace {

// WAL mode is stored in the database file itself, so a separate connection opened after the set-up
// can read it.
std::string journal_mode(const std::string& db) {
  StoreConnection c(db);
  Statement s(c, "PRAGMA journal_mode");
  return s.step() ? s.text(0) : "";
}

// SQLite keeps its internal tables under the sqlite_ prefix, and they would upset the counts. The
// sorting lets a caller compare the result with a fixed list.
std::vector<std::string> tables(const std::string& db) {
  StoreConnection c(db);
  Statement s(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

TEST(StoreDatabase, NewFileIsMadeInWalModeWithThreeTablesAndNoLogLine) {
  TempDir data;
  CaptureLog log;
  const std::string db = (data / "database.db").string();
  init_database(db, log);
  EXPECT_EQ(journal_mode(db), "wal");
  EXPECT_EQ(tables(db), (std::vector<std::string>{"file", "syncdate", "userRequestedFile"}));
  // Replacing a broken file logs an error, so an empty log also shows that a new file did not take
  // that way.
  EXPECT_TRUE(log.lines().empty());
}

TEST(StoreDatabase, ExistingRowsAndForeignTablesStay) {
  TempDir data;
  CaptureLog log;
  const std::string db = (data / "database.db").string();
  {
    // This connection lives in a block of its own, so it is closed before the set-up opens the
    // same file.
    StoreConnection c(db);
    c.exec("CREATE TABLE other (x TEXT)");
    c.exec("INSERT INTO other VALUES ('kept')");
  }
  // The second call meets the tables made by the first and must accept them as they are.
  init_database(db, log);
  init_database(db, log);
  StoreConnection c(db);
  Statement s(c, "SELECT x FROM other");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "kept");
  // The three tables of the store and the foreign one make four.
  EXPECT_EQ(tables(db).size(), 4u);
}

TEST(StoreDatabase, FileThatIsNotADatabaseIsRemovedWithItsJournalsAndMadeAnew) {
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string random(5000, '\0');
  // The formula gives the same bytes in every run, starting 7, 138, 18, so a failure can be
  // repeated. They do not begin with the header text that SQLite expects.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 131 + 7) % 251);
  const Case cases[] = {{"text", std::string(4096, 'x')}, {"random bytes", random}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    TempDir data;
    CaptureLog log;
    const std::string db = (data / "database.db").string();
    write_file(db, k.bytes);
    // SQLite finds its journals by the name of the database, so leftovers of the old file would
    // lie beside the new one if they were not removed too.
    write_file(db + "-wal", "junk");
    write_file(db + "-shm", "junk");
    init_database(db, log);
    const auto errors = log.texts(LoggerClass::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // Finding the text at position 0 makes this a check of the beginning. The error's own wording,
    // between this part and the dash, is left open.
    EXPECT_EQ(errors[0].rfind("Database error at " + db + ": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(" \u2014 deleting and recreating"), std::string::npos);
    EXPECT_EQ(tables(db).size(), 3u);
    EXPECT_EQ(journal_mode(db), "wal");
  }
}

TEST(StoreDatabase, LockedDatabaseReachesTheCallerAfterTheBusyTimeAndStays) {
  TempDir data;
  CaptureLog log;
  const std::string db = (data / "database.db").string();
  init_database(db, log);
  StoreConnection holder(db);
  // An immediate transaction takes the write lock at once, and SQLite allows one writer at a time
  // even in WAL mode.
  holder.begin_immediate();
  Statement(holder, "INSERT INTO syncdate (device_serial) VALUES ('x')").run();
  // The small busy time of 50 keeps the wait for the lock short.
  StoreConnection other(db, 50);
  EXPECT_THROW(other.begin_immediate(), StoreError);
  holder.commit();
  // A lock is no sign of a broken file, so the database must still be there.
  EXPECT_TRUE(std::filesystem::exists(db));
}

TEST(StoreDatabase, RecordsFromRowsKeepTextsAndCheckTheCompletionForm) {
  TempDir data;
  CaptureLog log;
  const std::string db = (data / "database.db").string();
  init_database(db, log);
  struct Case {
    const char* label;
    std::optional<std::string> dateDownloaded;
    bool builds;
    std::optional<std::string> kept;
  };
  // An empty text counts as no completion time, just like null. A time without its six-digit
  // fraction is refused, while a fraction of all zeros is accepted and kept unchanged.
  const Case cases[] = {
      {"null", std::nullopt, true, std::nullopt},
      {"empty", std::string(""), true, std::nullopt},
      {"whole second", std::string("2024-03-05 14:07:09.000000"), true, std::string("2024-03-05 14:07:09.000000")},
      {"no fraction", std::string("2024-03-05 14:07:09"), false, std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    StoreConnection c(db);
    // All cases write to one database and davPath must be unique, so the counter gives each its
    // own path: /F1, /F2 and so on.
    const std::string path = "/F" + std::to_string(++n);
    Statement(c, "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, davPath, onDeviceSize, status, "
                 "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, '2024-03-05 14:07:08', '1', 'Sim', ?, 5, "
                 "'odd', ?, 9, 0)")
        .bind(1, path)
        .bind(2, "/dav" + path)
        .bind_optional(3, k.dateDownloaded)
        .run();
    Statement s(c, (std::string("SELECT ") + FILE_COLUMNS + " FROM file WHERE onDevicePath = ?").c_str());
    s.bind(1, path);
    ASSERT_TRUE(s.step());
    if (!k.builds) {
      EXPECT_THROW(File::from_row(s), std::invalid_argument);
      // The row could be stored and selected; only building the record fails, so nothing is left
      // to compare.
      continue;
    }
    File f = File::from_row(s);
    EXPECT_EQ(f.dateDownloaded, k.kept);
    EXPECT_EQ(f.status, "odd");  // a text of no member is kept as it is
    EXPECT_FALSE(f.is(FileStatus::Failed));
    EXPECT_EQ(f.fileAddressOnDevice, 9);
  }
  // A record that was never filled has no row number and already counts as failed.
  File empty;
  EXPECT_FALSE(empty.id);
  EXPECT_TRUE(empty.is(FileStatus::Failed));
  EXPECT_TRUE(std::string("downloaded") == FileStatus::Downloaded);
}

TEST(StoreDatabase, CopyPathsAreUniqueAndRowNumbersAreNeverReused) {
  TempDir data;
  CaptureLog log;
  const std::string db = (data / "database.db").string();
  init_database(db, log);
  StoreConnection c(db);
  // Device path, date and serial are the same for each row and may repeat; only davPath, the bound
  // value, has to differ.
  const char* insert =
      "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, davPath, onDeviceSize, status, "
      "fileAddressOnDevice, fileDiskOnDevice) VALUES ('/A', 'd', '1', 'Sim', ?, 1, 'downloaded', 0, 0)";
  Statement(c, insert).bind(1, "/dav/a").run();
  EXPECT_THROW(Statement(c, insert).bind(1, "/dav/a").run(), StoreError);
  // The first insert is accepted and the second breaks the rule of one row per device serial.
  EXPECT_THROW(c.exec("INSERT INTO syncdate (device_serial) VALUES ('1'); INSERT INTO syncdate (device_serial) VALUES ('1')"),
               StoreError);
  Statement(c, insert).bind(1, "/dav/b").run();
  c.exec("DELETE FROM file");
  Statement(c, insert).bind(1, "/dav/c").run();
  Statement s(c, "SELECT id FROM file");
  ASSERT_TRUE(s.step());
  // The copy a got row 1 and b row 2, and the refused duplicate used up no number. After the
  // delete the table is empty, yet c gets 3 rather than starting again at 1.
  EXPECT_EQ(s.integer(0), 3);
}

}  // namespace
}  // namespace quillon::test
