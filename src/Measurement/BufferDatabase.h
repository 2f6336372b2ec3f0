#pragma once
// buffer.db: the on-disk mirror of the history rings, one table of
// (serial, timestamp, value) rows in WAL mode, indexed by time stamp. One connection, opened in
// serialised mode and used only under the database lock.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Logger.h"

struct sqlite3;

namespace quillon {

class BufferDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BufferRow {
  std::string serial;
  double timestamp = 0.0;
  std::string value;
};

class BufferDatabase {
 public:
  // Checks the file (rebuilding it when damaged) and opens the working connection.
  // A writer waits up to busy_timeout for another process's lock.
  explicit BufferDatabase(std::string db_path, LoggerClass& log = logger(),
                          std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));
  ~BufferDatabase();
  BufferDatabase(const BufferDatabase&) = delete;
  BufferDatabase& operator=(const BufferDatabase&) = delete;

  // Rows stamped after the cutoff, oldest first, read whole.
  std::vector<BufferRow> rows_after(double cutoff);
  // One transaction for the whole batch; on failure nothing of it stays.
  void insert_batch(const std::vector<BufferRow>& rows);
  // Deletes rows stamped before the cutoff, then empties the write-ahead log.
  void delete_before(double cutoff);
  // Gives the connection's cached pages back, as after departed instruments'
  // rows have gone; the cache fills again from the file as it is needed.
  void release_cache();
  // Memory the connection's page cache holds now.
  std::size_t cache_bytes();

  const std::string& path() const { return path_; }

  // Integrity check and preparation; deletes and recreates a damaged file.
  static void init_buffer_db(const std::string& db_path, LoggerClass& log = logger());
  static void resetDB(const std::string& db_path, LoggerClass& log = logger());
  static void _remove_db_files(const std::string& db_path);

 private:
  std::string path_;
  std::mutex dbAccessLock_;
  sqlite3* db_conn_ = nullptr;
};

}  // namespace quillon
