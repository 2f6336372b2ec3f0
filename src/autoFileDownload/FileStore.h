#pragma once
// The local file store: the copies under the store folder and their rows in
// database.db. It knows instrument files only by their keys (serial, path
// text, creation time), so it works without the instrument; the automatic
// downloader hands it the parts and asks it for offsets, sizes and rows.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "autoFileDownload/StoreDatabase.h"
#include "autoFileDownload/StoreTimes.h"
#include "core/JsonText.h"
#include "core/Mutex.h"
#include "core/RequestErrors.h"

namespace quillon {

class EventManager;
class LoggerClass;

// An instrument file as the store keys it.
struct InstrumentFile {
  std::string onDevicePath;  // "/DIR/NAME.EXT"
  std::string name;          // "NAME.EXT"
  std::string dateCreated;   // "%Y-%m-%d %H:%M:%S"
  std::int64_t size = 0;
  std::int64_t address = 0;  // first cluster
  std::string text;          // the record's text form, for log lines
};

// A second transfer of a file that is being transferred already.
class TransferInProgress : public std::runtime_error {
 public:
  explicit TransferInProgress(const std::string& what) : std::runtime_error(what) {}
};

// A transfer whose copy was deleted while it ran: it stops and leaves
// nothing (no row, no status) behind.
class TransferCancelled : public std::runtime_error {
 public:
  TransferCancelled() : std::runtime_error("the copy was deleted during its transfer") {}
};

// The store's disk is full; the copy keeps what was written.
class DiskFull : public requestException {
 public:
  DiskFull() : requestException("No disk space left.") {}
};

// A file that cannot fit under the size limit even in an empty store.
class FileTooLarge : public std::runtime_error {
 public:
  explicit FileTooLarge(const std::string& what) : std::runtime_error(what) {}
};

// Appends bytes to a copy, creating it; a full disk raises requestException
// "No disk space left.".
void append_part(const std::filesystem::path& copy, const std::string& bytes);

// A stored copy to send: its file under the store folder and the size its
// row records (the instrument file's size).
struct StoredCopy {
  std::filesystem::path file;
  std::int64_t size = 0;
};

struct FileStoreSettings {
  std::filesystem::path storeRoot;
  std::string db_path;
  int busy_timeout_ms = StoreConnection::kDefaultBusyTimeoutMs;
  // An "app" setting with its fallback; null: the process configuration.
  std::function<Json(const std::string& key, const Json& fallback)> configGet;
  LoggerClass* log = nullptr;  // null: the process logger
  WallClock now;               // null: the system clock
  // Appends bytes to a copy; null: the file system (tests inject failures).
  std::function<void(const std::filesystem::path& copy, const std::string& bytes)> append;
  // How long a deletion waits for the copy's transfer to stop at its next part.
  std::chrono::milliseconds transferStopWait{30000};
};

class FileStore {
 public:
  // Creates the store folder, prepares database.db and marks transfers that
  // a previous run left unfinished as disconnected.
  explicit FileStore(FileStoreSettings settings);

  const std::filesystem::path& dwnlPath() const { return settings_.storeRoot; }
  const std::string& db_path() const { return settings_.db_path; }

  // The bus of the status events; none until the service core hands it over.
  void setEventBus(EventManager* em) { em_.store(em); }
  // Whether the latest listing of `serial` holds the file of the row; no
  // value when the instrument has not been listed.
  using ListingCheck = std::function<std::optional<bool>(const std::string& serial, const File& row)>;
  void setListingCheck(ListingCheck check) { onInstrument_ = std::move(check); }

  // Start-up: "downloaded" rows whose copy has vanished become "deleted".
  void checkFileDeleted();

  // Registration: the serial's "disconnected" rows resume as "downloading"
  // (each announced); its sync row is made when missing.
  void registerDevice(const std::string& serial);
  // The instrument left: its "downloading" and "current" rows become
  // "disconnected", each announced with `reason`.
  void deviceDisconnected(const std::string& serial, const std::string& reason);

  // One transfer per file: the guard keeps the file's key in flight.
  class TransferGuard {
   public:
    TransferGuard(FileStore& store, std::tuple<std::string, std::string, std::string> key);
    ~TransferGuard();
    TransferGuard(const TransferGuard&) = delete;
    TransferGuard& operator=(const TransferGuard&) = delete;

   private:
    FileStore& store_;
    std::tuple<std::string, std::string, std::string> key_;
  };
  // Throws TransferInProgress when the file is in flight already.
  std::unique_ptr<TransferGuard> beginTransfer(const std::string& serial, const InstrumentFile& file);
  bool inFlight(const std::string& serial, const std::string& path, const std::string& dateCreated) const;

  // The size limit from the settings, in bytes.
  double sizeLimitBytes() const;
  // Makes the copy's folder, writes or refreshes the file's row (status "current" or "downloading")
  // and returns the resume offset: the length of the copy present.
  std::int64_t prepareRow(const std::string& serial, const std::string& deviceName, const InstrumentFile& file,
                          bool current);
  void recordUserRequest(const std::string& serial, const std::string& path);
  // One part: the status event, then the bytes appended to the copy. A full
  // disk raises requestException "No disk space left." and keeps the copy.
  void onPartialFileDownloaded(const std::string& fileBytes, const InstrumentFile& file, const std::string& serial);
  // The end of a transfer: the row completed, the user request dropped, the
  // status event fired. Returns the updated row.
  File onFileDownloaded(const InstrumentFile& file, const std::string& serial);
  // A failed transfer: the row "failed"; its partial copy is kept, and the
  // next pass resumes it. The status event carries `reason`.
  void markFailed(const std::string& serial, const InstrumentFile& file, const std::string& reason = "");
  // A transfer left for this pass (a full disk, a file over the size limit):
  // its row, when it has one, "skipped" and kept to resume; the status event
  // carries `reason` either way.
  void markSkipped(const std::string& serial, const InstrumentFile& file, const std::string& reason);
  // The "failed" and "skipped" rows of `serial`: the next pass tries them
  // again, whatever the worker's starting date.
  std::vector<File> retryRows(const std::string& serial);
  // Why the copy of `row` stopped, while its row is still in the state that
  // reason came with (failed, skipped or disconnected); none when no reason
  // was given, and none for a stop before this process started.
  std::optional<std::string> stopReason(const File& row) const;

  bool isFileDownloaded(const std::string& serial, const std::string& path);
  // Drops the "deleted" row of a file deleted on the instrument.
  void forgetDeletedRow(const std::string& serial, const std::string& path);
  std::string getDownloadedFile(const std::string& serial, const std::string& path);
  // The stored copy of a "downloaded" row, to be read part by part; none
  // when the store holds no such copy.
  std::optional<StoredCopy> downloadedCopy(const std::string& serial, const std::string& path);

  // Bytes the store holds: complete copies by their size, partial copies
  // (failed, skipped, disconnected rows not in transfer) by their length.
  std::int64_t getCurrentSize();
  void checkSizeLimit(const InstrumentFile& file, const std::string& serial, double limitBytes);
  // Removes the copy; false (nothing changed) while it is in transfer.
  bool deleteFile(const File& file, const std::string& serial);
  // A removal a user asked for: a copy in transfer is stopped first (at its
  // next part, within transferStopWait), then removed with its row.
  enum class Removal { removed, removedInTransfer, keptInTransfer };
  Removal deleteAsked(const File& file, const std::string& serial);

  // Worker bookkeeping.
  std::optional<std::string> lastAutoFileDownloadedDate(const std::string& serial);
  void setLastAutoFileDownloadedDate(const std::string& serial, const std::string& dateCreated);
  void setLastSyncDate(const std::string& serial);
  std::vector<File> storedRows(const std::string& serial);  // "downloaded" and "deleted"
  std::vector<UserRequestedFile> userRequests(const std::string& serial);

  // One pass of the clearing by age for `serial`; `listing` reads the
  // instrument's files anew. Does nothing while the clearing is off.
  void agePass(const std::string& serial, const std::function<std::vector<InstrumentFile>()>& listing);
  // The age limit in days: "value" read in "unit", where a longer unit than
  // days counts as that unit (so no copy goes earlier than the user set).
  static double ageLimitDays(const Json& dateSetting);

  Json autoDownloadSection() const;
  LoggerClass& log() const;

 private:
  StoreConnection connect() const { return StoreConnection(settings_.db_path, settings_.busy_timeout_ms); }
  std::optional<File> rowOf(StoreConnection& c, const std::string& serial, const InstrumentFile& file);
  // Rows whose copy is partial and not in transfer: they count and clear like copies.
  std::vector<File> partialRows(const std::string& serialOrAll);
  // The rows of `serial` in either status.
  std::vector<File> rowsInEither(const std::string& serial, FileStatus one, FileStatus other);
  void setStatus(const std::string& serial, const InstrumentFile& file, FileStatus status, const std::string& reason);
  // Within the caller's transaction: the serial's rows in one of `from`
  // take the status `to` (with `reason`, kept while they stay so); returns
  // them as changed.
  std::vector<File> changeStatus(StoreConnection& c, const std::string& serial, std::initializer_list<FileStatus> from,
                                 FileStatus to, const std::string& reason = "");
  // Within the transaction that gives row `id` the state `status`: keeps
  // `reason` for a state that carries one, else forgets the row's reason.
  void noteStopReason(std::int64_t id, FileStatus status, const std::string& reason) QUILLON_EXCLUDES(mutex_);
  void fire(const File& file);
  bool stillOnInstrument(const std::string& serial, const File& row) const;

  FileStoreSettings settings_;
  std::atomic<EventManager*> em_{nullptr};
  ListingCheck onInstrument_;
  // Asks the transfer of `key` to stop and waits for it to end; false when
  // it still runs after transferStopWait (it then goes on unaffected).
  using TransferKey = std::tuple<std::string, std::string, std::string>;
  bool stopTransfer(const TransferKey& key);
  // Throws TransferCancelled when a deletion asked the transfer of `file` to stop.
  void checkNotCancelled(const std::string& serial, const InstrumentFile& file) const;

  mutable Mutex mutex_;
  std::condition_variable transferEnded_;  // with mutex_: a key left inFlight_
  std::set<TransferKey> inFlight_ QUILLON_GUARDED_BY(mutex_);
  std::set<TransferKey> cancelled_ QUILLON_GUARDED_BY(mutex_);  // in flight, asked to stop by a deletion
  // The reason given with each row's latest stop, by row id, while the row
  // stays in that state: one entry at most per failed, skipped or
  // disconnected row, gone when the row changes or goes. Memory only (the
  // database's form is fixed), so a restart forgets them.
  struct StopReason {
    FileStatus status;
    std::string text;
  };
  std::map<std::int64_t, StopReason> stopReasons_ QUILLON_GUARDED_BY(mutex_);
};

}  // namespace quillon
