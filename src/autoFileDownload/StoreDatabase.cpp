#include "autoFileDownload/StoreDatabase.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>

#include "core/Logger.h"

namespace quillon {
namespace {

constexpr const char* kCreateFile =
    "CREATE TABLE IF NOT EXISTS file (id INTEGER PRIMARY KEY AUTOINCREMENT, onDevicePath TEXT NOT NULL, "
    "date_created TEXT NOT NULL, device_serial TEXT NOT NULL, deviceType TEXT NOT NULL, davPath TEXT UNIQUE NOT NULL, "
    "onDeviceSize INTEGER NOT NULL, status TEXT NOT NULL, dateDownloaded TEXT, fileAddressOnDevice INTEGER NOT NULL, "
    "fileDiskOnDevice INTEGER NOT NULL)";
constexpr const char* kCreateSyncDate =
    "CREATE TABLE IF NOT EXISTS syncdate (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL UNIQUE, "
    "lastSyncDate TEXT, lastAutoFileDownloadedDate TEXT)";
constexpr const char* kCreateUserRequested =
    "CREATE TABLE IF NOT EXISTS userRequestedFile (id INTEGER PRIMARY KEY AUTOINCREMENT, device_serial TEXT NOT NULL, "
    "path TEXT NOT NULL)";

[[noreturn]] void fail(sqlite3* db, const std::string& what, int rc) {
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), rc & 0xff);
}

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void prepare(const std::string& db_path, int busy_timeout_ms) {
  StoreConnection connection(db_path, busy_timeout_ms);
  connection.exec("PRAGMA journal_mode=WAL");
  connection.exec("PRAGMA synchronous=NORMAL");
  connection.exec(kCreateFile);
  connection.exec(kCreateSyncDate);
  connection.exec(kCreateUserRequested);
}

}  // namespace

std::string_view status_text(FileStatus status) {
  switch (status) {
    case FileStatus::Downloaded: return "downloaded";
    case FileStatus::Deleted: return "deleted";
    case FileStatus::Downloading: return "downloading";
    case FileStatus::Current: return "current";
    case FileStatus::Skipped: return "skipped";
    case FileStatus::Failed: return "failed";
    case FileStatus::Disconnected: return "disconnected";
  }
  return "failed";
}

bool is_completion_time(std::string_view t) {
  // 2024-03-05 14:07:09.000000
  return t.size() == 26 && digits(t, 0, 4) && t[4] == '-' && digits(t, 5, 2) && t[7] == '-' && digits(t, 8, 2) &&
         t[10] == ' ' && digits(t, 11, 2) && t[13] == ':' && digits(t, 14, 2) && t[16] == ':' && digits(t, 17, 2) &&
         t[19] == '.' && digits(t, 20, 6);
}

File File::from_row(Statement& row) {
  File f;
  if (!row.is_null(0)) f.id = row.integer(0);
  f.onDevicePath = row.text(1);
  f.date_created = row.text(2);
  f.device_serial = row.text(3);
  f.deviceType = row.text(4);
  f.davPath = row.text(5);
  f.onDeviceSize = row.integer(6);
  f.status = row.text(7);
  auto downloaded = row.optional_text(8);
  if (downloaded && !downloaded->empty()) {
    if (!is_completion_time(*downloaded)) {
      throw std::invalid_argument("time data '" + *downloaded + "' does not match format '%Y-%m-%d %H:%M:%S.%f'");
    }
    f.dateDownloaded = *downloaded;
  }
  f.fileAddressOnDevice = row.integer(9);
  f.fileDiskOnDevice = row.integer(10);
  return f;
}

std::string File::dateDownloadedSeconds() const {
  if (!dateDownloaded) throw std::invalid_argument("the copy has no completion time");
  return dateDownloaded->substr(0, 19);
}

// ---- connection ----

StoreConnection::StoreConnection(const std::string& db_path, int busy_timeout_ms) {
  int rc = sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("open " + db_path + ": " + text, rc & 0xff);
  }
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

StoreConnection::~StoreConnection() {
  if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

void StoreConnection::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw StoreError(text, rc & 0xff);
  }
}

void StoreConnection::begin_immediate() {
  exec("BEGIN IMMEDIATE");
  in_transaction_ = true;
}

void StoreConnection::commit() {
  if (!in_transaction_) return;
  exec("COMMIT");
  in_transaction_ = false;
}

void StoreConnection::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  exec("ROLLBACK");
}

Statement::Statement(StoreConnection& connection, const char* sql) : connection_(connection) {
  int rc = sqlite3_prepare_v2(connection.handle(), sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(connection.handle(), std::string("prepare ") + sql, rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(connection_.handle(), "step", rc);
}

void Statement::run() {
  while (step()) {
  }
}

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
           : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- set-up ----

void _remove_db_files(const std::string& db_path) {
  for (const char* ending : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path p = db_path + ending;
    if (std::filesystem::exists(p)) std::filesystem::remove(p);
  }
}

void init_database(const std::string& db_path, LoggerClass& log, int busy_timeout_ms) {
  try {
    prepare(db_path, busy_timeout_ms);
    return;
  } catch (const StoreError& e) {
    if (e.code != SQLITE_CORRUPT && e.code != SQLITE_NOTADB) throw;
    log.error("Database error at " + db_path + ": " + e.what() + " \u2014 deleting and recreating");
  }
  _remove_db_files(db_path);
  prepare(db_path, busy_timeout_ms);
}

}  // namespace quillon
