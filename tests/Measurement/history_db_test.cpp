// buffer.db on disk: integrity check, rebuild of damaged files, batches and pruning.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "Measurement/BufferDatabase.h"
#include "Measurement/HistoryRow.h"
#include "Measurement/HistoryTestSupport.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::CaptureLog;

// Builds n gap rows for one serial, stamped one second apart from the first stamp: gap_rows("A",
// 10, 4) gives 10, 11, 12 and 13. The tests below count on these stamps when they work out how
// many rows a cutoff leaves.
std::vector<BufferRow> gap_rows(const std::string& serial, double from, int n) {
  std::vector<BufferRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back({serial, from + i, history_gap_marker()});
  return rows;
}

// A valid database with many rows whose b-tree pages are then overwritten.
void write_damaged_database(const std::filesystem::path& db) {
  {
    // The inner scope closes the store before the file is opened again as raw bytes, so no SQLite
    // connection is at work on it while its pages are overwritten.
    CaptureLog log;
    BufferDatabase store(db.string(), log);
    std::vector<BufferRow> rows;
    // 3000 values of 200 bytes are 600,000 bytes, more than 146 blocks of 4096. The last write
    // below ends at 39 * 4096 + 100 + 1500 = 161,344, so the junk lands inside the file and does
    // not extend it.
    for (int i = 0; i < 3000; ++i) rows.push_back({"S" + std::to_string(i % 7), double(i), std::string(200, 'x')});
    store.insert_batch(rows);
    // The stamps start at 0, so a cutoff of -1 deletes no row.
    store.delete_before(-1);  // checkpoint: the rows are in the main file now
  }
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  // Damages the blocks at index 3, 6, ... 39. Index 0 holds SQLite's file header and stays whole,
  // so unlike the other two cases this file still looks like a database when it is opened.
  for (std::streamoff page = 3; page < 40; page += 3) {
    f.seekp(page * 4096 + 100);
    std::string junk(1500, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

TEST(HistoryDatabase, DamagedFilesAreRemovedWithCompanionsAndRebuilt) {
  struct Case {
    const char* what;
    void (*make)(const std::filesystem::path&);
  };
  const Case cases[] = {
      {"plain text", [](const std::filesystem::path& db) { test::write_file(db, "this is not a database\n"); }},
      {"random bytes", [](const std::filesystem::path& db) { test::write_file(db, std::string(8192, '\x13')); }},
      {"damaged pages", write_damaged_database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto db = dir / "buffer.db";
    c.make(db);
    // The stale companions are written after make(), because the damaged-pages maker opens a real
    // store on the same path and would meet them itself.
    test::write_file(dir / "buffer.db-journal", "stale journal");
    test::write_file(dir / "buffer.db-shm", "stale index");
    CaptureLog log;
    {
      BufferDatabase store(db.string(), log);
      // Damage can show up in two ways, as an error from SQLite or as a failed integrity check.
      // Either message is accepted, but the reset must follow in both cases.
      EXPECT_TRUE(log.contains("Database error at") || log.contains("Buffer integrity failed resetting buffer db"));
      EXPECT_TRUE(log.contains("reset buffer db"));
      // Only the journal is checked for absence. The new store runs in WAL mode, where SQLite
      // makes its own -shm file, so finding one here would say nothing about the stale one.
      EXPECT_FALSE(std::filesystem::exists(dir / "buffer.db-journal"));
      // The cutoff lies far below every stamp used, so an empty result means that no row of the
      // damaged file was carried over.
      EXPECT_TRUE(store.rows_after(-1e18).empty());
      store.insert_batch(gap_rows("A", 1, 3));
      EXPECT_EQ(store.rows_after(0).size(), 3u);
    }
    // Queried after the store's scope has ended. WAL mode is recorded in the database file, so a
    // later connection still reports it.
    EXPECT_EQ(test::query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(test::query_text(db, "PRAGMA journal_mode"), "wal");
  }
}

TEST(HistoryDatabase, HealthyFileIsKeptAndMissingCompanionsAreNoError) {
  test::TempDir dir;
  const auto db = dir / "buffer.db";
  CaptureLog log;
  { BufferDatabase(db.string(), log).insert_batch(gap_rows("A", 10, 4)); }
  // The first store was a temporary that closed at the end of its statement, so this constructor
  // meets an existing, healthy file.
  BufferDatabase again(db.string(), log);
  EXPECT_FALSE(log.contains("reset buffer db"));
  auto rows = again.rows_after(11);  // strictly after the cutoff
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timestamp, 12.0);
  EXPECT_EQ(rows[0].value, history_gap_marker());
  // Nothing exists under this name, neither the database nor a companion. The call passes by not
  // throwing.
  BufferDatabase::_remove_db_files((dir / "nothing.db").string());
}

TEST(HistoryDatabase, PruneKeepsTheCutoffRowAndEmptiesTheLog) {
  test::TempDir dir;
  const auto db = dir / "buffer.db";
  CaptureLog log;
  BufferDatabase store(db.string(), log);
  store.insert_batch(gap_rows("A", 100, 10));  // 100 ... 109
  // Deletion is strict: 100 to 104 go, and 105 to 109 stay, which makes five rows.
  store.delete_before(105);
  auto rows = store.rows_after(0);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.front().timestamp, 105.0);
  // The store must still be open here. Closing the last connection normally deletes the -wal file,
  // and file_size would then throw instead of returning 0.
  EXPECT_EQ(std::filesystem::file_size(dir / "buffer.db-wal"), 0u);
}

// The query plan SQLite chooses for a statement, all its detail lines.
std::string query_plan(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::string plan;
  // If the open or the prepare fails, the plan stays empty, and the caller's search for an index
  // in it fails the test.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // EXPLAIN QUERY PLAN only describes the statement, so the DELETE removes nothing and a
    // read-only connection is enough. Column 3 of each result row is the readable detail.
    if (sqlite3_prepare_v2(conn, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        if (auto* text = sqlite3_column_text(st, 3)) plan += std::string(reinterpret_cast<const char*>(text)) + "\n";
    sqlite3_finalize(st);
  }
  // Called after a failed open too, since SQLite may hand back a handle that still has to be
  // closed.
  sqlite3_close(conn);
  return plan;
}

TEST(HistoryDatabase, DeleteAndReplaySearchByTheTimestampIndex) {
  struct Case {
    const char* name;
    bool older_file_without_index;
  };
  for (const Case c : {Case{"fresh file", false}, Case{"older file", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto db = dir / "buffer.db";
    // Creates the table without an index before the store opens the file, so the index has to be
    // added to a table that already exists.
    if (c.older_file_without_index) {
      sqlite3* conn = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE buffer (serial TEXT, timestamp REAL, value BLOB)", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
      sqlite3_close(conn);
    }
    CaptureLog log;
    BufferDatabase store(db.string(), log);
    store.insert_batch(gap_rows("A", 100, 10));
    // The statements are spelled out here, so the plans checked are those of these exact texts.
    for (const char* sql : {"DELETE FROM buffer WHERE timestamp < 5",
                            "SELECT serial, timestamp, value FROM buffer WHERE timestamp > 5 ORDER BY timestamp"}) {
      SCOPED_TRACE(sql);
      EXPECT_NE(query_plan(db, sql).find("USING INDEX"), std::string::npos) << query_plan(db, sql);
    }
    EXPECT_EQ(store.rows_after(104).size(), 5u);
  }
}

TEST(HistoryDatabase, ReleasedCacheGivesItsPagesBackAndEveryRowStaysReadable) {
  test::TempDir dir;
  CaptureLog log;
  BufferDatabase store((dir / "buffer.db").string(), log);
  std::vector<BufferRow> rows;
  for (int i = 0; i < 6000; ++i) rows.push_back({"S" + std::to_string(i % 16), double(i), std::string(200, 'v')});
  store.insert_batch(rows);
  // Reading is strictly after the cutoff and the first stamp is 0, so -1 is needed to get all 6000
  // rows. This full read is also what fills the cache.
  ASSERT_EQ(store.rows_after(-1).size(), rows.size());
  const std::size_t filled = store.cache_bytes();
  EXPECT_GT(filled, 512u * 1024) << "the reads should have filled the cache";
  store.release_cache();
  EXPECT_LT(store.cache_bytes(), filled / 8);
  // Reading everything again after the release shows that the connection still works and fetches
  // the dropped pages anew.
  const auto again = store.rows_after(-1);
  ASSERT_EQ(again.size(), rows.size());
  EXPECT_EQ(again.back().serial, rows.back().serial);
  EXPECT_EQ(again.back().value, rows.back().value);
}

TEST(HistoryDatabase, SerialsWithQuotesAreDataNotSql) {
  test::TempDir dir;
  CaptureLog log;
  BufferDatabase store((dir / "buffer.db").string(), log);
  // Pasted into SQL text, this serial would end the string literal and drop the table. The row
  // must come back with the serial unchanged.
  store.insert_batch({{"x'); DROP TABLE buffer; --", 1.0, history_gap_marker()}});
  auto rows = store.rows_after(0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].serial, "x'); DROP TABLE buffer; --");
}

TEST(HistoryDatabase, FailedBatchIsLoggedAndLaterBatchesStillLand) {
  test::TempDir dir;
  test::FakeClock clock;
  CaptureLog log;
  auto settings = test::quiet_settings(dir.path(), clock, log);
  // A short time-out lets the blocked flush give up quickly, while the other connection keeps its
  // lock.
  settings.db_busy_timeout = std::chrono::milliseconds(20);
  LastValueContainer lvc(settings);
  test::wait_for_start_passes(lvc);
  lvc.put_sample(test::sample_of(1), "A", clock.wall());
  lvc.get_buffer_window("A");
  // Another connection holds the write lock beyond the busy time-out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "buffer.db").c_str(), &other), SQLITE_OK);
  // The container's own start-up work may hold the lock a moment longer.
  sqlite3_busy_timeout(other, 10000);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take none until its first write,
  // and the flush would succeed.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  lvc._flush_pending_db_rows();
  EXPECT_TRUE(log.contains("Error batch saving to database: "));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(test::read_rows(dir / "buffer.db").empty());  // not retried
  lvc.put_sample(test::sample_of(2), "A", clock.wall() + 1);
  lvc.get_buffer_window("A");
  lvc._flush_pending_db_rows();
  // The one row is the second sample; the first went with its failed batch.
  EXPECT_EQ(test::read_rows(dir / "buffer.db").size(), 1u);
  EXPECT_EQ(lvc.pending_row_count(), 0u);
}

}  // namespace
}  // namespace quillon
