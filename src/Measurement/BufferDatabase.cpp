/*
 * Keeps serial, time stamp and value rows in an SQLite file that can be thrown away and rebuilt.
 * Construction first checks the file over a short-lived connection, recreating it when it is
 * damaged, and then opens the connection that the other methods share. Those methods take
 * dbAccessLock_ for their whole run, so their statements and transactions on that connection do
 * not mix. Errors from SQLite are mostly raised as BufferDatabaseError.
 */
#include "Measurement/BufferDatabase.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>

#include "core/Logger.h"

namespace quillon {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS buffer (serial TEXT, timestamp REAL, value BLOB)";
// The pruning delete and the start-up replay both select by time stamp; an
// older file without the index gets it on opening.
constexpr const char* kCreateTimestampIndex = "CREATE INDEX IF NOT EXISTS buffer_timestamp ON buffer (timestamp)";

// Reads the connection's latest error, so it must be called before any other SQLite call on it.
// Being noreturn lets step end without a return value.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw BufferDatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Owns one prepared statement.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db, std::string("prepare ") + sql);
  }
  // Has to run before the connection closes: sqlite3_close refuses while a statement is still
  // open. Finalising a null statement does nothing.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  // True while a row is there; throws on an error.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  // A statement must be reset before it can be bound and run again; clearing the bindings also
  // drops the pointers to the previous row's data.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free releases the message.
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw BufferDatabaseError(std::string(sql) + ": " + text);
  }
}

sqlite3* open_connection(const std::string& path, int extra_flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | extra_flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the error text and
    // still has to be closed.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw BufferDatabaseError("open " + path + ": " + text);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Closes on every way out of a scope, exceptions included. A null db is allowed, since
// sqlite3_close ignores it.
struct Connection {
  sqlite3* db;
  ~Connection() { sqlite3_close(db); }
};

void prepare_schema(sqlite3* db) {
  // WAL mode is recorded in the file, so it also holds for the connection that the constructor
  // opens afterwards.
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, kCreateTable);
  exec(db, kCreateTimestampIndex);
}

}  // namespace

void BufferDatabase::_remove_db_files(const std::string& db_path) {
  // The side files must go along with the main one: a leftover log could otherwise be taken as
  // belonging to the new database. A name that does not exist is passed over.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file(db_path + suffix);
    // Throws when a file that is there cannot be deleted.
    std::filesystem::remove(file);
  }
}

// Discards all buffered rows. Connections to the file must be closed beforehand, because the files
// are deleted by name.
void BufferDatabase::resetDB(const std::string& db_path, LoggerClass& log) {
  log.info("general", "reset buffer db");
  _remove_db_files(db_path);
  Connection conn{open_connection(db_path, 0)};
  prepare_schema(conn.db);
}

// Leaves a usable file with its schema, at the price of the old rows if it was damaged. Only
// BufferDatabaseError leads to a rebuild; a file that cannot be deleted raises a filesystem error,
// which goes on to the caller.
void BufferDatabase::init_buffer_db(const std::string& db_path, LoggerClass& log) {
  try {
    Connection conn{open_connection(db_path, 0)};
    std::vector<std::string> rows;
    {
      // The inner scope finalises this statement before the sqlite3_close further down, which
      // would otherwise fail as busy.
      Statement check(conn.db, "PRAGMA integrity_check;");
      while (check.step()) {
        const unsigned char* text = sqlite3_column_text(check.get(), 0);
        rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    // A sound file yields the single row "ok"; a damaged one yields its problems as rows, joined
    // here as "first; second".
    if (!(rows.size() == 1 && rows[0] == "ok")) {
      std::string joined;
      for (const auto& r : rows) joined += (joined.empty() ? "" : "; ") + r;
      log.error("Buffer integrity failed resetting buffer db", joined);
      // Closed early so the files can be replaced, then nulled so that the destructor of conn does
      // not close it twice. If resetDB throws a BufferDatabaseError here, the handler below tries
      // once more.
      sqlite3_close(conn.db);
      conn.db = nullptr;
      resetDB(db_path, log);
      return;
    }
    prepare_schema(conn.db);
  } catch (const BufferDatabaseError& e) {
    // By now unwinding has already closed the connection from the try block.
    log.error("Database error at " + db_path + ": " + e.what() + " \u2014 deleting and recreating");
    resetDB(db_path, log);
  }
}

BufferDatabase::BufferDatabase(std::string db_path, LoggerClass& log, std::chrono::milliseconds busy_timeout)
    : path_(std::move(db_path)) {
  std::lock_guard lock(dbAccessLock_);
  init_buffer_db(path_, log);
  db_conn_ = open_connection(path_, SQLITE_OPEN_FULLMUTEX);
  sqlite3_busy_timeout(db_conn_, static_cast<int>(busy_timeout.count()));
}

BufferDatabase::~BufferDatabase() {
  std::lock_guard lock(dbAccessLock_);
  sqlite3_close(db_conn_);
}

std::vector<BufferRow> BufferDatabase::rows_after(double cutoff) {
  std::lock_guard lock(dbAccessLock_);
  std::vector<BufferRow> rows;
  // Strictly later than the cutoff: with 100.0, a row stamped 100.0 is left out and 100.5 is
  // returned.
  Statement query(db_conn_, "SELECT serial, timestamp, value FROM buffer WHERE timestamp > ? ORDER BY timestamp");
  sqlite3_bind_double(query.get(), 1, cutoff);
  while (query.step()) {
    BufferRow row;
    const unsigned char* serial = sqlite3_column_text(query.get(), 0);
    row.serial = serial ? reinterpret_cast<const char*>(serial) : "";
    row.timestamp = sqlite3_column_double(query.get(), 1);
    const void* blob = sqlite3_column_blob(query.get(), 2);
    // Asked for after the blob pointer, the order SQLite recommends, so the size fits the form the
    // pointer refers to. The data is copied because the pointer ends with the next step.
    int size = sqlite3_column_bytes(query.get(), 2);
    if (blob && size > 0) row.value.assign(static_cast<const char*>(blob), static_cast<std::size_t>(size));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Stores all rows or none. One transaction around the batch also spares a commit per row.
void BufferDatabase::insert_batch(const std::vector<BufferRow>& rows) {
  if (rows.empty()) return;
  std::lock_guard lock(dbAccessLock_);
  // Outside the try block: if BEGIN fails, no transaction was started here and there is nothing to
  // roll back.
  exec(db_conn_, "BEGIN");
  try {
    Statement insert(db_conn_, "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)");
    // The rows outlive each step and reset, so SQLite reads them in place.
    for (const auto& row : rows) {
      sqlite3_bind_text(insert.get(), 1, row.serial.data(), static_cast<int>(row.serial.size()), SQLITE_STATIC);
      sqlite3_bind_double(insert.get(), 2, row.timestamp);
      sqlite3_bind_blob(insert.get(), 3, row.value.data(), static_cast<int>(row.value.size()), SQLITE_STATIC);
      insert.step();
      insert.reset();
    }
    exec(db_conn_, "COMMIT");
  } catch (...) {
    // Its own result is ignored so that the first error is the one that reaches the caller. The
    // insert statement is already finalised by unwinding.
    sqlite3_exec(db_conn_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Removes rows strictly older than the cutoff, so one stamped exactly at it stays. The inner scope
// finalises the delete before the checkpoint, which on success also cuts the write-ahead log file
// to zero length.
void BufferDatabase::delete_before(double cutoff) {
  std::lock_guard lock(dbAccessLock_);
  {
    Statement del(db_conn_, "DELETE FROM buffer WHERE timestamp < ?");
    sqlite3_bind_double(del.get(), 1, cutoff);
    del.step();
  }
  // A checkpoint that cannot run now (a reader in the way) is retried next pass.
  sqlite3_wal_checkpoint_v2(db_conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Gives back cache memory that SQLite can spare while the connection stays open; pages needed
// later are read from the file again.
void BufferDatabase::release_cache() {
  std::lock_guard lock(dbAccessLock_);
  sqlite3_db_release_memory(db_conn_);
}

std::size_t BufferDatabase::cache_bytes() {
  std::lock_guard lock(dbAccessLock_);
  int current = 0, highest = 0;
  sqlite3_db_status(db_conn_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
  // Clamped at zero, since a negative int would turn into a huge unsigned size.
  return static_cast<std::size_t>(std::max(current, 0));
}

}  // namespace quillon
