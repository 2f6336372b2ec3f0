#pragma once
// The store's bookkeeping file database.db: its tables, the row statuses,
// the row records and a small connection wrapper. Every operation opens a
// connection of its own and gives it up when it ends.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quillon {

class LoggerClass;

enum class FileStatus { Downloaded, Deleted, Downloading, Current, Skipped, Failed, Disconnected };

// "downloaded", "deleted", "downloading", "current", "skipped", "failed", "disconnected".
std::string_view status_text(FileStatus status);
inline bool operator==(std::string_view text, FileStatus status) { return text == status_text(status); }

inline constexpr const char* FILE_COLUMNS =
    "id, onDevicePath, date_created, device_serial, deviceType, davPath, onDeviceSize, status, dateDownloaded, "
    "fileAddressOnDevice, fileDiskOnDevice";

// A failure of the store database; `code` is SQLite's primary result code.
class StoreError : public std::runtime_error {
 public:
  StoreError(const std::string& message, int code) : std::runtime_error(message), code(code) {}
  int code;
};

class Statement;

// One row of table "file".
struct File {
  std::optional<std::int64_t> id;
  std::string onDevicePath;
  std::string date_created;  // "%Y-%m-%d %H:%M:%S"
  std::string device_serial;
  std::string deviceType;
  std::string davPath;
  std::int64_t onDeviceSize = 0;
  std::string status = std::string(status_text(FileStatus::Failed));
  // "%Y-%m-%d %H:%M:%S.%f"; construction checks the form.
  std::optional<std::string> dateDownloaded;
  std::int64_t fileAddressOnDevice = 0;
  std::int64_t fileDiskOnDevice = 0;
  // Not a column: why a transfer failed or was skipped, for the status push.
  std::string reason;

  // Built from a row selected as FILE_COLUMNS; throws std::invalid_argument
  // for a completion time of another form.
  static File from_row(Statement& row);
  bool is(FileStatus s) const { return status == s; }
  // The completion time in whole seconds ("%Y-%m-%d %H:%M:%S").
  std::string dateDownloadedSeconds() const;
};

struct SyncDate {
  std::optional<std::int64_t> id;
  std::string device_serial;
  std::optional<std::string> lastSyncDate;
  std::optional<std::string> lastAutoFileDownloadedDate;
};

struct UserRequestedFile {
  std::optional<std::int64_t> id;
  std::string device_serial;
  std::string path;
};

// Whether `text` has the completion-time form "%Y-%m-%d %H:%M:%S.%f".
bool is_completion_time(std::string_view text);

class StoreConnection {
 public:
  static constexpr int kDefaultBusyTimeoutMs = 5000;
  // Opens (creating when missing) with a busy time-out; no pragmas.
  explicit StoreConnection(const std::string& db_path, int busy_timeout_ms = kDefaultBusyTimeoutMs);
  ~StoreConnection();  // rolls back what is not committed
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  void exec(const char* sql);
  // A write transaction that takes the write lock at once, so a read and the
  // write that depends on it see one state.
  void begin_immediate();
  void commit();
  void rollback();
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  bool in_transaction_ = false;
};

class Statement {
 public:
  Statement(StoreConnection& connection, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_optional(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);
  // True while a row is there; throws StoreError.
  bool step();
  // Runs a statement that returns no row.
  void run();
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  StoreConnection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares database.db: write-ahead journal, the three tables. A damaged
// file, or one that is not a database, is logged, removed with its journal
// files and made anew; any other failure reaches the caller.
void init_database(const std::string& db_path, LoggerClass& log, int busy_timeout_ms = StoreConnection::kDefaultBusyTimeoutMs);
// Removes db_path and its "-wal", "-shm" and "-journal" files where present.
void _remove_db_files(const std::string& db_path);

}  // namespace quillon
