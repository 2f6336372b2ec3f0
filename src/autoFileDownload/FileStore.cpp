/*
 * Stores copies of instrument files on disk and tracks each by a database row whose status follows
 * the copy. For a transfer, beginTransfer reserves the file, prepareRow gives the length to resume
 * from, onPartialFileDownloaded appends parts, and onFileDownloaded or setStatus records the
 * outcome. Clearing by size, by age and on request all end in deleteFile, which leaves a reserved
 * file alone. Reservations, cancel marks and stop reasons live in memory under mutex_. That mutex
 * is taken inside write transactions, so a transaction must not be opened while holding it.
 */
#include "autoFileDownload/FileStore.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "Device/exceptions.h"
#include "autoFileDownload/StorePaths.h"
#include "core/Config.h"
#include "core/EventManager.h"
#include "core/Logger.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

const std::string kSelectFile = std::string("SELECT ") + FILE_COLUMNS;

std::string sql(const std::string& rest) { return kSelectFile + rest; }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives an empty object when the key or the map is missing, so calls can be nested without checks.
// The member found may still be of any type, which the callers test.
Json member(const Json& map, const char* key) {
  return map.is_object() && map.contains(key) ? map[key] : Json::object();
}

}  // namespace

// Adds one part at the end of the copy, creating the file if needed. A full disk is told apart as
// DiskFull, which the download worker treats as a skip rather than a failure.
void append_part(const fs::path& copy, const std::string& bytes) {
  std::FILE* out = std::fopen(copy.c_str(), "ab");
  if (!out) {
    const int err = errno;
    if (err == ENOSPC) throw DiskFull();
    throw std::runtime_error("opening " + copy.string() + ": " + std::generic_category().message(err));
  }
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), out);
  int err = written == bytes.size() ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here first. An
  // earlier write error is kept in preference to this one.
  if (std::fclose(out) != 0 && err == 0) err = errno;
  if (err == ENOSPC) throw DiskFull();
  if (err != 0) throw std::runtime_error("writing " + copy.string() + ": " + std::generic_category().message(err));
}

namespace {

// A copy that is missing or can't be read counts as 0 bytes.
std::int64_t copy_length(const std::string& davPath) {
  std::error_code ec;
  const auto size = fs::file_size(davPath, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// Size counts here, unlike in rowOf: a file that kept its path and date but changed its size is
// not the same file.
bool same_file(const InstrumentFile& f, const File& row) {
  return f.onDevicePath == row.onDevicePath && f.size == row.onDeviceSize && f.dateCreated == row.date_created;
}

}  // namespace

// Fills in the defaults for unset hooks and prepares the folder and the database before first use.
FileStore::FileStore(FileStoreSettings settings) : settings_(std::move(settings)) {
  if (!settings_.configGet) {
    settings_.configGet = [](const std::string& key, const Json& fallback) { return config().get(key, fallback); };
  }
  if (!settings_.now) settings_.now = [] { return std::chrono::system_clock::now(); };
  if (!settings_.append) settings_.append = append_part;
  fs::create_directories(settings_.storeRoot);
  init_database(settings_.db_path, log(), settings_.busy_timeout_ms);
  auto c = connect();
  c.begin_immediate();
  // No transfer is running yet, so rows still marked as in progress are left from an earlier run.
  // As Disconnected they are picked up by registerDevice when their instrument returns.
  Statement(c, "UPDATE file SET status = ? WHERE status = ? OR status = ?")
      .bind(1, status_text(FileStatus::Disconnected))
      .bind(2, status_text(FileStatus::Downloading))
      .bind(3, status_text(FileStatus::Current))
      .run();
  c.commit();
}

// Falls back to the process's logger when the settings name none.
LoggerClass& FileStore::log() const { return settings_.log ? *settings_.log : logger(); }

Json FileStore::autoDownloadSection() const { return settings_.configGet("autoDownload", Json::object()); }

void FileStore::fire(const File& file) {
  // Loaded once, so the test and the call use the same pointer. Without an event manager the
  // change is simply not announced.
  EventManager* em = em_.load();
  if (!em) return;
  EventArgs args;
  args.kwargs.emplace_back("downloadProcess", std::any());
  args.kwargs.emplace_back("file", std::any(file));
  em->trigger(EventName::DAV_DOWNLOAD_PROGRESS, args);
}

// Marks Downloaded rows whose copy has vanished from the disk as Deleted. The row stays, so
// storedRows still lists the file and the worker doesn't fetch it again.
void FileStore::checkFileDeleted() {
  auto c = connect();
  c.begin_immediate();
  std::vector<File> rows;
  {
    Statement s(c, sql(" FROM file WHERE status = ?").c_str());
    s.bind(1, status_text(FileStatus::Downloaded));
    while (s.step()) rows.push_back(File::from_row(s));
  }
  for (const auto& row : rows) {
    if (fs::exists(row.davPath)) continue;
    Statement(c, "UPDATE file SET status = ? WHERE id = ?").bind(1, status_text(FileStatus::Deleted)).bind(2, *row.id).run();
  }
  c.commit();
}

// Moves the instrument's rows from the given states to another and returns them with the new
// status. The caller opens and commits the transaction, and announces the rows after that. All
// rows are read before the first update, so the updates can't disturb the query.
std::vector<File> FileStore::changeStatus(StoreConnection& c, const std::string& serial,
                                          std::initializer_list<FileStatus> from, FileStatus to,
                                          const std::string& reason) {
  std::vector<File> changed;
  for (FileStatus status : from) {
    Statement s(c, sql(" FROM file WHERE device_serial = ? AND status = ? ORDER BY id").c_str());
    s.bind(1, serial).bind(2, status_text(status));
    while (s.step()) changed.push_back(File::from_row(s));
  }
  for (auto& row : changed) {
    Statement(c, "UPDATE file SET status = ? WHERE id = ?").bind(1, status_text(to)).bind(2, *row.id).run();
    noteStopReason(*row.id, to, reason);
    row.status = std::string(status_text(to));
  }
  return changed;
}

namespace {

// These are the states in which a copy has stopped short; in the others a reason would be out of
// date.
bool carries_reason(FileStatus status) {
  return status == FileStatus::Failed || status == FileStatus::Skipped || status == FileStatus::Disconnected;
}

}  // namespace

// Keeps the reason in memory only, so it is lost when the process ends. An empty reason, or a
// state that carries none, removes the one noted before.
void FileStore::noteStopReason(std::int64_t id, FileStatus status, const std::string& reason) {
  MutexLock lock(mutex_);
  if (carries_reason(status) && !reason.empty()) {
    stopReasons_[id] = StopReason{status, reason};
  } else {
    stopReasons_.erase(id);
  }
}

std::optional<std::string> FileStore::stopReason(const File& row) const {
  if (!row.id) return std::nullopt;
  MutexLock lock(mutex_);
  const auto found = stopReasons_.find(*row.id);
  // A listing read before the row's latest change shows no reason rather than another state's.
  if (found == stopReasons_.end() || !row.is(found->second.status)) return std::nullopt;
  return found->second.text;
}

// Resumes the instrument's Disconnected rows and makes sure it has a row in syncdate. The two date
// setters only update that row, so without it their dates would be lost silently.
void FileStore::registerDevice(const std::string& serial) {
  std::vector<File> resumed;
  {
    auto c = connect();
    c.begin_immediate();
    // Moving to Downloading also clears the noted stop reasons. Failed and Skipped rows are not
    // touched: they come back through retryRows.
    resumed = changeStatus(c, serial, {FileStatus::Disconnected}, FileStatus::Downloading);
    // Looked up under the write lock, so two registrations at once can't both insert a row.
    Statement find(c, "SELECT id FROM syncdate WHERE device_serial = ?");
    find.bind(1, serial);
    if (!find.step()) {
      Statement(c, "INSERT INTO syncdate (device_serial, lastSyncDate, lastAutoFileDownloadedDate) VALUES (?, NULL, NULL)")
          .bind(1, serial)
          .run();
    }
    c.commit();
  }
  // The page follows the copies that resume with their instrument.
  for (const auto& row : resumed) fire(row);
}

// Marks the instrument's running copies as Disconnected with the reason, and announces them once
// the transaction is over, so listeners don't run under the write lock.
void FileStore::deviceDisconnected(const std::string& serial, const std::string& reason) {
  std::vector<File> cut;
  {
    auto c = connect();
    c.begin_immediate();
    cut = changeStatus(c, serial, {FileStatus::Downloading, FileStatus::Current}, FileStatus::Disconnected, reason);
    c.commit();
  }
  // Each cut copy is announced once: a second call finds nothing left to change.
  for (auto& row : cut) {
    row.reason = reason;
    fire(row);
  }
}

// ---- one transfer per file ----

FileStore::TransferGuard::TransferGuard(FileStore& store, std::tuple<std::string, std::string, std::string> key)
    : store_(store), key_(std::move(key)) {}

// Frees the file for another transfer and wakes stopTransfer. The cancel mark goes too, or the
// next transfer of this file would be cancelled at its first part. The guard refers to the store
// and must not outlive it.
FileStore::TransferGuard::~TransferGuard() {
  MutexLock lock(store_.mutex_);
  store_.inFlight_.erase(key_);
  store_.cancelled_.erase(key_);
  store_.transferEnded_.notify_all();
}

// Asks a running transfer to end and waits for its guard to go; true means that nothing is in
// flight. The transfer notices the mark only when it calls checkNotCancelled, so a slow part can
// use up the wait. The thread that holds the guard must not call this, since it would wait for
// itself.
bool FileStore::stopTransfer(const TransferKey& key) {
  MutexLock lock(mutex_);
  if (!inFlight_.count(key)) return true;
  cancelled_.insert(key);
  const bool ended = lock.wait_for(transferEnded_, settings_.transferStopWait, [&] {
    mutex_.assert_held();
    return inFlight_.count(key) == 0;
  });
  // The transfer goes on after a timeout, so the mark is withdrawn; left in place, it would still
  // stop the transfer at its next part.
  if (!ended) cancelled_.erase(key);
  return ended;
}

void FileStore::checkNotCancelled(const std::string& serial, const InstrumentFile& file) const {
  MutexLock lock(mutex_);
  // The key is serial, path and creation date, in the order used by beginTransfer and deleteAsked.
  // Size is not part of it.
  if (cancelled_.count(std::make_tuple(serial, file.onDevicePath, file.dateCreated))) throw TransferCancelled();
}

// Reserves the file for one transfer until the returned guard is destroyed, so two transfers can't
// append to the same copy. The caller has to keep the guard for the whole transfer.
std::unique_ptr<FileStore::TransferGuard> FileStore::beginTransfer(const std::string& serial, const InstrumentFile& file) {
  auto key = std::make_tuple(serial, file.onDevicePath, file.dateCreated);
  MutexLock lock(mutex_);
  // The insertion fails when the key is already there, so testing and reserving are one step under
  // the mutex.
  if (!inFlight_.insert(key).second) {
    throw TransferInProgress("File " + file.onDevicePath + " of " + serial + " is being transferred already");
  }
  return std::make_unique<TransferGuard>(*this, std::move(key));
}

bool FileStore::inFlight(const std::string& serial, const std::string& path, const std::string& dateCreated) const {
  MutexLock lock(mutex_);
  return inFlight_.count(std::make_tuple(serial, path, dateCreated)) > 0;
}

// ---- storing one file ----

double FileStore::sizeLimitBytes() const {
  // Missing parts of the setting fall back to 10 and "GB", which gives 10737418240 bytes. A value
  // or unit of the wrong type throws instead.
  const Json storage = member(member(autoDownloadSection(), "storageClearing"), "storage");
  const Json value = storage.is_object() && storage.contains("value") ? storage["value"] : Json(10);
  const Json unit = storage.is_object() && storage.contains("unit") ? storage["unit"] : Json("GB");
  if (!value.is_number() || value.is_boolean()) throw std::invalid_argument("the storage limit is not a number");
  if (!unit.is_string()) throw std::invalid_argument("the storage limit unit is not a text");
  const std::string u = lower(unit.get<std::string>());
  // The factor for GB also serves any unit not known below. Case doesn't matter: 500 with "Mb"
  // gives 500 * 1048576 = 524288000 bytes.
  double factor = 1073741824.0;
  if (u == "kb") factor = 1024.0;
  else if (u == "mb") factor = 1048576.0;
  return value.get<double>() * factor;
}

// Finds the row by path, serial and creation date. Size is left out, so prepareRow finds a file
// whose size has changed and updates it.
std::optional<File> FileStore::rowOf(StoreConnection& c, const std::string& serial, const InstrumentFile& file) {
  Statement s(c, sql(" FROM file WHERE onDevicePath = ? AND device_serial = ? AND date_created = ?").c_str());
  s.bind(1, file.onDevicePath).bind(2, serial).bind(3, file.dateCreated);
  if (!s.step()) return std::nullopt;
  return File::from_row(s);
}

// Creates or reopens the file's row and returns how many bytes of its copy are on disk, which is
// where a transfer continues. A copy cut after 3000 bytes gives 3000; a file without a copy gives
// 0.
std::int64_t FileStore::prepareRow(const std::string& serial, const std::string& deviceName, const InstrumentFile& file,
                                   bool current) {
  const auto status = status_text(current ? FileStatus::Current : FileStatus::Downloading);
  // The copy's folder first: its names are checked on the way.
  fs::create_directories(store_copy_folder(settings_.storeRoot, serial, file.onDevicePath));
  std::string davPath;
  auto c = connect();
  // The lookup and the insert share one write transaction, so two callers can't both add a row for
  // the same file.
  c.begin_immediate();
  if (auto existing = rowOf(c, serial, file)) {
    // An existing row keeps its path, since the part already stored lies there.
    davPath = existing->davPath;
    Statement(c, "UPDATE file SET status = ?, onDeviceSize = ? WHERE id = ?")
        .bind(1, status)
        .bind(2, file.size)
        .bind(3, *existing->id)
        .run();
    noteStopReason(*existing->id, current ? FileStatus::Current : FileStatus::Downloading, "");
  } else {
    davPath = store_copy_path(settings_.storeRoot, serial, file.onDevicePath, file.dateCreated).string();
    Statement(c,
              "INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, onDeviceSize, status, davPath, "
              "dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, file.onDevicePath)
        .bind(2, file.dateCreated)
        .bind(3, serial)
        .bind(4, deviceName)
        .bind(5, file.size)
        .bind(6, status)
        .bind(7, davPath)
        .bind_null(8)
        .bind(9, file.address)
        .bind(10, std::int64_t{0})
        .run();
  }
  c.commit();
  return copy_length(davPath);
}

// Remembers that the user asked for this path. Asking twice keeps one row, which goes when the
// file is downloaded or its copy is deleted.
void FileStore::recordUserRequest(const std::string& serial, const std::string& path) {
  auto c = connect();
  c.begin_immediate();
  Statement find(c, "SELECT id FROM userRequestedFile WHERE device_serial = ? AND path = ?");
  find.bind(1, serial).bind(2, path);
  if (!find.step()) {
    Statement(c, "INSERT INTO userRequestedFile (device_serial, path) VALUES (?, ?)").bind(1, serial).bind(2, path).run();
  }
  c.commit();
}

void FileStore::onPartialFileDownloaded(const std::string& fileBytes, const InstrumentFile& file,
                                        const std::string& serial) {
  // Checked before anything is written, so no part is added once the transfer has been cancelled.
  checkNotCancelled(serial, file);
  std::optional<File> row;
  {
    auto c = connect();
    row = rowOf(c, serial, file);
  }
  // The row comes from prepareRow, which has to run before the first part.
  if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
  // Announced before the part is written, so a listener that looks at the copy's length doesn't
  // see these bytes yet. An empty part only announces.
  fire(*row);
  if (fileBytes.empty()) return;
  settings_.append(row->davPath, fileBytes);
}

// Completes the row, drops the user's request for the file in the same transaction, and returns
// the row as stored.
File FileStore::onFileDownloaded(const InstrumentFile& file, const std::string& serial) {
  // A cancellation that comes after this check lets the transfer finish; the deletion waiting in
  // deleteAsked then removes the complete copy.
  checkNotCancelled(serial, file);
  auto c = connect();
  c.begin_immediate();
  auto row = rowOf(c, serial, file);
  if (!row) throw std::runtime_error("Downloaded file dbEntry not found");
  // A file taken as Current stays Current, so it is not counted by getCurrentSize or cleared by
  // age, which look for Downloaded rows.
  const FileStatus next = row->is(FileStatus::Current) ? FileStatus::Current : FileStatus::Downloaded;
  const std::string when = completion_time_text(settings_.now());
  Statement(c, "UPDATE file SET status = ?, dateDownloaded = ? WHERE id = ?")
      .bind(1, status_text(next))
      .bind(2, when)
      .bind(3, *row->id)
      .run();
  noteStopReason(*row->id, next, "");
  row->status = std::string(status_text(next));
  row->dateDownloaded = when;
  Statement(c, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?")
      .bind(1, serial)
      .bind(2, file.onDevicePath)
      .run();
  c.commit();
  fire(*row);
  return *row;
}

// Records how a transfer stopped and announces it with the reason.
void FileStore::setStatus(const std::string& serial, const InstrumentFile& file, FileStatus status,
                          const std::string& reason) {
  std::optional<File> row;
  {
    auto c = connect();
    c.begin_immediate();
    row = rowOf(c, serial, file);
    // The copy holds only parts that arrived whole: it stays, and the next
    // transfer of the file continues it.
    if (row) {
      Statement(c, "UPDATE file SET status = ? WHERE id = ?").bind(1, status_text(status)).bind(2, *row->id).run();
      noteStopReason(*row->id, status, reason);
    }
    c.commit();
  }
  // The row built here has no id and is not stored; it only carries the event.
  if (!row) {
    // No row yet (refused before its first part): the push still tells why.
    row = File{};
    row->onDevicePath = file.onDevicePath;
    row->date_created = file.dateCreated;
    row->device_serial = serial;
    row->onDeviceSize = file.size;
  }
  row->status = std::string(status_text(status));
  row->reason = reason;
  fire(*row);
}

void FileStore::markFailed(const std::string& serial, const InstrumentFile& file, const std::string& reason) {
  setStatus(serial, file, FileStatus::Failed, reason);
}

void FileStore::markSkipped(const std::string& serial, const InstrumentFile& file, const std::string& reason) {
  setStatus(serial, file, FileStatus::Skipped, reason);
}

// The rows come in no particular order, so callers must not rely on one.
std::vector<File> FileStore::rowsInEither(const std::string& serial, FileStatus one, FileStatus other) {
  auto c = connect();
  Statement s(c, sql(" FROM file WHERE device_serial = ? AND (status = ? OR status = ?)").c_str());
  s.bind(1, serial).bind(2, status_text(one)).bind(3, status_text(other));
  std::vector<File> rows;
  while (s.step()) rows.push_back(File::from_row(s));
  return rows;
}

// Disconnected rows are left out because registerDevice resumes them.
std::vector<File> FileStore::retryRows(const std::string& serial) {
  return rowsInEither(serial, FileStatus::Failed, FileStatus::Skipped);
}

// Lists copies that stopped short, for one instrument or, with an empty serial, for all of them.
std::vector<File> FileStore::partialRows(const std::string& serial) {
  std::vector<File> rows;
  {
    auto c = connect();
    const std::string where = serial.empty() ? "" : " AND device_serial = ?";
    Statement s(c, sql(" FROM file WHERE status IN (?, ?, ?)" + where + " ORDER BY id").c_str());
    s.bind(1, status_text(FileStatus::Failed)).bind(2, status_text(FileStatus::Skipped)).bind(3, status_text(FileStatus::Disconnected));
    // The fourth placeholder exists only when the query was built with a serial.
    if (!serial.empty()) s.bind(4, serial);
    while (s.step()) rows.push_back(File::from_row(s));
  }
  // The status alone doesn't tell whether a transfer has taken the file up again, so reserved
  // files are left out here.
  std::erase_if(rows, [&](const File& row) { return inFlight(row.device_serial, row.onDevicePath, row.date_created); });
  return rows;
}

// ---- questions of the file actions ----

bool FileStore::isFileDownloaded(const std::string& serial, const std::string& path) {
  // Asks the database only and doesn't look at the disk. The creation date is not compared, so any
  // downloaded file at this path counts.
  bool found = false;
  {
    auto c = connect();
    Statement s(c, sql(" FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?").c_str());
    s.bind(1, status_text(FileStatus::Downloaded)).bind(2, serial).bind(3, path);
    found = s.step();
  }
  log().info("dav", "Checking if file is downloaded: " + settings_.storeRoot.string() + ", " + serial + ", " + path +
                        ", " + (found ? "True" : "False"));
  return found;
}

// Removes the row left behind by a deleted copy, so that storedRows no longer lists the file and
// it can be downloaded again. At most one row goes per call.
void FileStore::forgetDeletedRow(const std::string& serial, const std::string& path) {
  auto c = connect();
  c.begin_immediate();
  std::optional<std::int64_t> id;
  {
    Statement s(c, sql(" FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?").c_str());
    s.bind(1, status_text(FileStatus::Deleted)).bind(2, serial).bind(3, path);
    // Column 0 has to be the id, so FILE_COLUMNS must begin with it.
    if (s.step()) id = s.integer(0);
  }
  if (id) {
    Statement(c, "DELETE FROM file WHERE id = ?").bind(1, *id).run();
    noteStopReason(*id, FileStatus::Deleted, "");
  }
  c.commit();
}

// Reads the whole copy into memory. A missing row and a copy that can't be opened throw different
// messages.
std::string FileStore::getDownloadedFile(const std::string& serial, const std::string& path) {
  if (!isFileDownloaded(serial, path)) throw std::runtime_error("gettingNonExistingFile");
  std::optional<File> row;
  {
    auto c = connect();
    Statement s(c, sql(" FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?").c_str());
    s.bind(1, status_text(FileStatus::Downloaded)).bind(2, serial).bind(3, path);
    if (s.step()) row = File::from_row(s);
  }
  // The row may have been deleted between the check above and this second query.
  if (!row) throw std::runtime_error("gettingNonExistingFile");
  std::ifstream in(row->davPath, std::ios::binary);
  if (!in) throw std::runtime_error("No such file or directory: '" + row->davPath + "'");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<StoredCopy> FileStore::downloadedCopy(const std::string& serial, const std::string& path) {
  auto c = connect();
  Statement s(c, sql(" FROM file WHERE status = ? AND device_serial = ? AND onDevicePath = ?").c_str());
  s.bind(1, status_text(FileStatus::Downloaded)).bind(2, serial).bind(3, path);
  if (!s.step()) return std::nullopt;
  const File row = File::from_row(s);
  // The size is the one recorded from the instrument, not the copy's length on disk.
  return StoredCopy{row.davPath, row.onDeviceSize};
}

// ---- clearing by size and removal ----

std::int64_t FileStore::getCurrentSize() {
  // Complete copies count with their recorded size, partial ones with their length on disk. With
  // 300 bytes complete and 40 stored of a failed 100-byte file, the result is 340. Files in
  // transfer and Current ones are not counted.
  std::int64_t complete = 0;
  {
    auto c = connect();
    Statement s(c, "SELECT COALESCE(SUM(onDeviceSize), 0) FROM file WHERE status = ?");
    s.bind(1, status_text(FileStatus::Downloaded));
    complete = s.step() ? s.integer(0) : 0;
  }
  std::int64_t partial = 0;
  for (const auto& row : partialRows("")) partial += copy_length(row.davPath);
  return complete + partial;
}

// Deletes copies, of any instrument, until the new file fits within the limit. With a limit of
// 100, 90 stored and a file of 30, removing a partial copy of 10 leaves 80, still too much;
// removing the oldest complete copy of 15 leaves 65, and 65 + 30 fits. Does nothing when clearing
// by size is off.
void FileStore::checkSizeLimit(const InstrumentFile& file, const std::string& serial, double limitBytes) {
  double totalSize = static_cast<double>(getCurrentSize());
  const Json storage = member(member(autoDownloadSection(), "storageClearing"), "storage");
  if (!(storage.is_object() && json_truthy(storage.value("enabled", Json(false))))) return;
  if (static_cast<double>(file.size) > limitBytes) {
    // Emptying the store would still not make room: the file is left out.
    log().warning("File larger than the storage limit is skipped: " + serial + " " + file.onDevicePath + " (" +
                  std::to_string(file.size) + " bytes)");
    throw FileTooLarge("File " + file.onDevicePath + " is larger than the storage limit");
  }
  // Partial copies go first (they are no use until resumed), then the
  // complete ones, oldest first.
  for (const auto& row : partialRows("")) {
    if (totalSize + static_cast<double>(file.size) <= limitBytes) return;
    // Measured before the deletion, as the length can't be read afterwards.
    const std::int64_t length = copy_length(row.davPath);
    if (deleteFile(row, row.device_serial)) totalSize -= static_cast<double>(length);
  }
  std::int64_t passed = 0;  // oldest rows that are in flight and stay
  while (totalSize + static_cast<double>(file.size) > limitBytes) {
    std::optional<File> oldest;
    {
      auto c = connect();
      Statement s(c, sql(" FROM file WHERE status = ? ORDER BY dateDownloaded LIMIT 1 OFFSET ?").c_str());
      // Deleted rows leave the Downloaded set, so the offset has to skip only those that were
      // kept. After two kept rows, OFFSET 2 gives the third oldest; without it the same row would
      // come back forever.
      s.bind(1, status_text(FileStatus::Downloaded)).bind(2, passed);
      if (s.step()) oldest = File::from_row(s);
    }
    // Nothing more can be removed, and the method returns without an error even though the file
    // still doesn't fit.
    if (!oldest) return;
    if (!deleteFile(*oldest, oldest->device_serial)) {
      ++passed;
      continue;
    }
    totalSize -= static_cast<double>(oldest->onDeviceSize);
  }
}

// No hook, or a hook that can't tell, counts as present: the row is then kept as Deleted rather
// than dropped. The hook runs inside deleteFile's write transaction, so it must not write to the
// store itself.
bool FileStore::stillOnInstrument(const std::string& serial, const File& row) const {
  if (!onInstrument_) return true;
  return onInstrument_(serial, row).value_or(true);
}

// Deletes at the user's request, stopping a running transfer first, which plain deleteFile refuses
// to do. The result tells whether a transfer was stopped or has kept the file.
FileStore::Removal FileStore::deleteAsked(const File& file, const std::string& serial) {
  // The transfer stops first, with no write transaction held: it may need
  // the database to end.
  const TransferKey key = std::make_tuple(file.device_serial, file.onDevicePath, file.date_created);
  const bool wasInFlight = inFlight(file.device_serial, file.onDevicePath, file.date_created);
  if (wasInFlight && !stopTransfer(key)) {
    log().info("dav", "Dav keeps file in transfer: " + file.davPath);
    return Removal::keptInTransfer;
  }
  // A new transfer may have begun since the old one ended; deleteFile checks again and keeps the
  // file in that case.
  if (!deleteFile(file, serial)) return Removal::keptInTransfer;
  if (wasInFlight) log().info("dav", "Dav stopped the transfer of the removed file: " + file.davPath);
  return wasInFlight ? Removal::removedInTransfer : Removal::removed;
}

// Removes the copy and marks its row Deleted, or drops the row when the instrument no longer has
// the file. Returns false, with nothing changed, while the file is in transfer. A copy already
// missing from disk only logs a warning, and the row is still updated.
bool FileStore::deleteFile(const File& file, const std::string& serial) {
  File record = file;
  auto c = connect();
  c.begin_immediate();
  // Read again by id, because the caller's row may come from a listing made before the latest
  // change.
  if (file.id) {
    Statement s(c, sql(" FROM file WHERE id = ?").c_str());
    s.bind(1, *file.id);
    if (s.step()) record = File::from_row(s);
  }
  // Checked inside the write transaction: a prepareRow that comes later has to wait for the
  // commit, then finds no copy and returns 0.
  if (inFlight(record.device_serial, record.onDevicePath, record.date_created)) {
    log().info("dav", "Dav keeps file in transfer: " + record.davPath);
    return false;
  }
  if (fs::exists(record.davPath)) {
    // Done before the row changes, so if the removal throws, no row says Deleted while its copy is
    // still there.
    fs::remove(record.davPath);
    log().info("dav", "Dav removed file: " + record.davPath);
  } else {
    log().warning("Dav file not found: " + record.davPath);
  }
  const std::int64_t id = record.id.value_or(-1);
  if (stillOnInstrument(serial, record)) {
    Statement(c, "UPDATE file SET status = ? WHERE id = ?").bind(1, status_text(FileStatus::Deleted)).bind(2, id).run();
  } else {
    Statement(c, "DELETE FROM file WHERE id = ?").bind(1, id).run();
  }
  noteStopReason(id, FileStatus::Deleted, "");
  // A copy the user asked for and then removed is not asked for again.
  Statement(c, "DELETE FROM userRequestedFile WHERE device_serial = ? AND path = ?")
      .bind(1, record.device_serial)
      .bind(2, record.onDevicePath)
      .run();
  record.status = std::string(status_text(FileStatus::Deleted));
  c.commit();
  // Announced as Deleted in both cases, also when the row itself is gone.
  fire(record);
  return true;
}

// ---- worker bookkeeping ----

std::optional<std::string> FileStore::lastAutoFileDownloadedDate(const std::string& serial) {
  // An instrument without a syncdate row and one without a date yet both give no value.
  auto c = connect();
  Statement s(c, "SELECT lastAutoFileDownloadedDate FROM syncdate WHERE device_serial = ?");
  s.bind(1, serial);
  if (!s.step()) return std::nullopt;
  return s.optional_text(0);
}

// Stores the date as given, even an older one; the caller makes sure it only moves forward.
void FileStore::setLastAutoFileDownloadedDate(const std::string& serial, const std::string& dateCreated) {
  auto c = connect();
  c.begin_immediate();
  Statement(c, "UPDATE syncdate SET lastAutoFileDownloadedDate = ? WHERE device_serial = ?")
      .bind(1, dateCreated)
      .bind(2, serial)
      .run();
  c.commit();
}

void FileStore::setLastSyncDate(const std::string& serial) {
  auto c = connect();
  c.begin_immediate();
  Statement(c, "UPDATE syncdate SET lastSyncDate = ? WHERE device_serial = ?")
      .bind(1, sync_time_text(settings_.now()))
      .bind(2, serial)
      .run();
  c.commit();
}

std::vector<File> FileStore::storedRows(const std::string& serial) {
  // Deleted rows belong here: they keep the worker from downloading again what was removed on
  // purpose or cleared.
  return rowsInEither(serial, FileStatus::Downloaded, FileStatus::Deleted);
}

std::vector<UserRequestedFile> FileStore::userRequests(const std::string& serial) {
  auto c = connect();
  Statement s(c, "SELECT id, device_serial, path FROM userRequestedFile WHERE device_serial = ?");
  s.bind(1, serial);
  std::vector<UserRequestedFile> rows;
  while (s.step()) rows.push_back({s.integer(0), s.text(1), s.text(2)});
  return rows;
}

// ---- clearing by age ----

double FileStore::ageLimitDays(const Json& date) {
  // A missing value means 365, and a missing or unknown unit means days.
  const Json value = date.is_object() && date.contains("value") ? date["value"] : Json(365);
  if (!value.is_number() || value.is_boolean()) throw std::invalid_argument("the age limit is not a number");
  std::string unit = date.is_object() && date.contains("unit") && date["unit"].is_string() ? lower(date["unit"].get<std::string>()) : "days";
  // Plural and singular are treated alike: 2 "Months" becomes "month" and gives 2 * 31 = 62 days.
  // Months and years take their longest length, so a copy is not cleared before a calendar month
  // or year is over.
  if (!unit.empty() && unit.back() == 's') unit.pop_back();
  double days = 1;
  if (unit == "week") days = 7;
  else if (unit == "month") days = 31;
  else if (unit == "year") days = 366;
  return value.get<double>() * days;
}

// Clears one instrument's old copies, complete ones first, then partial ones, and afterwards drops
// Deleted rows for files the instrument no longer has. Does nothing, and doesn't call the listing,
// when clearing by age is off.
void FileStore::agePass(const std::string& serial, const std::function<std::vector<InstrumentFile>()>& listing) {
  const Json date = member(member(autoDownloadSection(), "storageClearing"), "date");
  if (!(date.is_object() && json_truthy(date.value("enabled", Json(false))))) return;
  const double days = ageLimitDays(date);
  const auto cutoff =
      settings_.now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(days * 86400.0));
  std::vector<File> old;
  {
    auto c = connect();
    Statement s(c, sql(" FROM file WHERE device_serial = ? AND status = ? AND dateDownloaded < ? ORDER BY dateDownloaded").c_str());
    // The dates are compared as text, so completion_time_text has to give texts that sort by time.
    s.bind(1, serial).bind(2, status_text(FileStatus::Downloaded)).bind(3, completion_time_text(cutoff));
    while (s.step()) old.push_back(File::from_row(s));
  }
  log().info("dav", "Periodic old file check for device: " + serial + ", found " + std::to_string(old.size()) +
                        " files to delete.");
  // A copy in transfer is kept and looked at again in the next pass.
  for (const auto& row : old) deleteFile(row, serial);
  // A partial copy ages from its last written part.
  for (const auto& row : partialRows(serial)) {
    std::error_code ec;
    const auto written = fs::last_write_time(row.davPath, ec);
    // No time can be read when the copy doesn't exist, and then there is nothing to clear.
    if (ec) continue;
    // File times run on a clock of their own and must be converted before they can be compared
    // with the cutoff.
    const auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
    if (when < cutoff) deleteFile(row, serial);
  }
  // Called with no transaction open, since reading the instrument may take long. It has to throw
  // when the instrument can't be read: an empty list would drop every Deleted row below, and those
  // files would then count as new. If it throws, the copies cleared above stay cleared.
  const auto files = listing();
  auto c = connect();
  c.begin_immediate();
  std::vector<File> tombstones;
  {
    Statement s(c, sql(" FROM file WHERE device_serial = ? AND status = ?").c_str());
    s.bind(1, serial).bind(2, status_text(FileStatus::Deleted));
    while (s.step()) tombstones.push_back(File::from_row(s));
  }
  for (const auto& row : tombstones) {
    bool present = false;
    for (const auto& f : files) present = present || same_file(f, row);
    // With its file gone from the instrument, or replaced by one of another size or date, the row
    // no longer holds back any download.
    if (!present) Statement(c, "DELETE FROM file WHERE id = ?").bind(1, *row.id).run();
  }
  c.commit();
}

}  // namespace quillon
