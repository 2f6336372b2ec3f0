#pragma once
// The automatic downloader: every instrument the device manager adds gets a
// download worker that mirrors its recorded files into the local store at
// the lowest transfer priority, and ends when the instrument is lost. One
// storage-age thread serves every instrument (it runs while any is
// registered). It is also the transfer object of the file actions, which
// share its per-instrument schedulers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Device/AutoDownloadRegistrar.h"
#include "Device/protocol/connectionHelper.h"
#include "autoFileDownload/DavConfigController.h"
#include "autoFileDownload/FileStore.h"
#include "autoFileDownload/InstrumentLoss.h"
#include "files/Downloader.h"
#include "files/FolderParser.h"

namespace quillon {

class Device;
class EventManager;

// The registration of one instrument. The protocol object is held weakly,
// so a lost instrument is never kept alive by the store; its folder reader
// is used only while the protocol object is held.
struct davDevice {
  std::weak_ptr<quillon::connectionHelper> connectionHelper;
  std::shared_ptr<quillon::FolderParser> FolderParser;
  std::string deviceName;
  // Requested once the instrument of this registration is lost.
  std::stop_source lost;
};

struct AutoDownloaderSettings {
  std::string path;     // the store folder (setting autoDownload.path)
  std::string db_path;  // database.db in the data folder
  std::shared_ptr<PartSizeChooser> dsc;
  DavConfigController* davController = nullptr;  // null: the process's
  std::function<Json(const std::string& key, const Json& fallback)> configGet;  // null: the process config
  LoggerClass* log = nullptr;                                                     // null: the process logger
  WallClock now;
  int busy_timeout_ms = StoreConnection::kDefaultBusyTimeoutMs;
  std::chrono::milliseconds passPause{std::chrono::seconds(60)};
  std::chrono::milliseconds ageInterval{std::chrono::seconds(86400)};
  // How long a transfer waits for its instrument's registration to end.
  std::chrono::milliseconds registrationWait{std::chrono::seconds(30)};
  // Of the transfers (part pause, sleeper, foreground threads).
  DownloaderSettings transfers;
  FolderWalkLimits walkLimits;
  // Appends a part to a copy; null: the file system.
  std::function<void(const std::filesystem::path& copy, const std::string& bytes)> append;
};

namespace detail {
// Builds the store before the transfer base, as set-up needs it first.
struct StoreHolder {
  explicit StoreHolder(FileStoreSettings settings) : store_(std::move(settings)) {}
  FileStore store_;
};
// Builds the loss sources before the transfer base, whose LOW waits use them.
struct LossHolder {
  explicit LossHolder(DavConfigController& controller) : loss_(std::make_shared<InstrumentLoss>(controller)) {}
  std::shared_ptr<InstrumentLoss> loss_;
};
}  // namespace detail

class autoDownloader : private detail::StoreHolder,
                       private detail::LossHolder,
                       public Downloader,
                       public AutoDownloadRegistrar {
 public:
  // Creates the store folder, opens database.db, marks unfinished transfers
  // "disconnected", takes the settings watcher, marks vanished copies "deleted".
  explicit autoDownloader(AutoDownloaderSettings settings);
  ~autoDownloader() override;

  // The device manager's door: registers the instrument by its serial,
  // display name and protocol object; its worker ends when it is lost.
  void expect_device(const std::string& serial) override;
  void add_device(std::shared_ptr<Device> device) override;
  void set_event_bus(EventManager* em) override { store_.setEventBus(em); }

  bool addDevice(const std::string& deviceSerial, const std::string& deviceName,
                 std::shared_ptr<connectionHelper> deviceInterface);
  void deviceDisconnected(const std::string& deviceSerial, const std::string& reason) {
    store_.deviceDisconnected(deviceSerial, reason);
  }
  void startPeriodicOldFileCheck(const std::string& deviceSerial);

  // One transfer of an instrument file into the store, on the caller's thread.
  void downloadFile(const std::string& deviceSerial, const DeviceFile& i, Priority prio = Priority::MEDIUM);
  // A user-requested transfer (MEDIUM): a failure leaves its row "failed",
  // "skipped" or "disconnected" (announced), then passes on.
  void downloadRequestedFile(const std::string& deviceSerial, const DeviceFile& i);
  std::int64_t beforeDownload(const DeviceFile& file, const std::string& deviceSerial);
  void onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file, const std::string& deviceSerial);
  void onFileDownloaded(std::int64_t byteCount, const DeviceFile& file, const std::string& deviceSerial);

  bool isFileDownloaded(const std::string& deviceSerial, const std::string& path) {
    return store_.isFileDownloaded(deviceSerial, path);
  }
  std::string getDownloadedFile(const std::string& serial, const std::string& path) {
    return store_.getDownloadedFile(serial, path);
  }
  std::optional<StoredCopy> downloadedCopy(const std::string& serial, const std::string& path) {
    return store_.downloadedCopy(serial, path);
  }
  void fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath);
  // False while the copy is in transfer (it stays).
  bool deleteFile(const File& file, const std::string& deviceSerial) { return store_.deleteFile(file, deviceSerial); }
  FileStore::Removal deleteAsked(const File& file, const std::string& deviceSerial) {
    return store_.deleteAsked(file, deviceSerial);
  }
  std::int64_t getCurrentSize() { return store_.getCurrentSize(); }

  const std::filesystem::path& dwnlPath() const { return store_.dwnlPath(); }
  const std::string& db_path() const { return store_.db_path(); }
  FileStore& store() { return store_; }
  DavConfigController& davController() { return *davController_; }
  // The latest listing of an instrument, if any.
  std::optional<std::vector<DeviceFilePtr>> devFilesOf(const std::string& serial) const;
  std::optional<davDevice> deviceEntry(const std::string& serial) const;
  // The registration, once one still being made for `serial` has ended
  // (at most `registrationWait`).
  std::optional<davDevice> registeredEntry(const std::string& serial) const;

  // Ends the workers and the storage-age thread (tests; the process's never stop).
  void stop();
  // Every registered serial's storage-age pass is due now (a changed age setting).
  void runAgePassNow();
  // Serials with a registration, and serials the storage-age thread serves.
  std::size_t registered_count() const;
  std::size_t age_schedule_count() const;
  // A storage-age thread's handle is held (one runs, or a stop is to join it).
  bool age_thread_held() const;
  // Instrument workers not yet ended.
  std::size_t worker_count() const;

 private:
  void deviceThread(const std::string& deviceSerial, std::stop_token stop);
  void deviceThreadStart(const std::string& serial, const davDevice& entry, std::stop_token stop);
  bool devicePass(const std::string& serial, const davDevice& entry, const std::shared_ptr<EventFlag>& reload,
                  std::stop_token stop);
  // The source of the new registration; none when it failed.
  std::optional<std::stop_source> registerDevice(const std::string& deviceSerial, const std::string& deviceName,
                                                 std::shared_ptr<connectionHelper> deviceInterface);
  // Drops a lost instrument's registration, unless a newer one replaced it.
  void forgetLost(const std::string& deviceSerial, const davDevice& entry);
  // One storage-age pass of one instrument.
  void _periodicOldFileCheck(const std::string& deviceSerial);
  void storageAgeLoop(std::stop_token stop);
  std::vector<DeviceFilePtr> listDevice(const davDevice& entry);
  bool isCurrentFile(connectionHelper& helper, const DeviceFile& file);
  void startThread(std::function<void(std::stop_token)> body);
  void forgetWorker(std::list<std::jthread>::iterator worker);
  // False when stop was requested during the pause.
  bool pause(std::stop_token stop, std::chrono::milliseconds d);
  Json section() const { return store_.autoDownloadSection(); }
  LoggerClass& log() const { return store_.log(); }

  AutoDownloaderSettings settings_;
  DavConfigController* davController_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mapsMutex_;  // guards devices_, devFiles_ and registering_: each read or write whole
  std::map<std::string, davDevice> devices_;
  std::map<std::string, std::vector<DeviceFilePtr>> devFiles_;
  // Serials announced by expect_device whose registration has not ended.
  std::set<std::string> registering_;
  mutable std::condition_variable registrationEnded_;
  mutable std::mutex threadsMutex_;  // guards threads_ and ageThread_
  // Running workers; one that ends takes itself out, so a departed
  // instrument's thread leaves nothing behind (a finished but unjoined
  // thread would keep its stack until the next registration).
  std::list<std::jthread> threads_;
  std::jthread ageThread_;
  // When each registered serial's next storage-age pass is due.
  mutable std::mutex ageMutex_;  // guards ageDue_, ageChanges_, ageRunning_; may follow mapsMutex_
  std::condition_variable_any ageWake_;
  std::map<std::string, std::chrono::steady_clock::time_point> ageDue_;
  std::uint64_t ageChanges_ = 0;
  bool ageRunning_ = false;
  std::mutex pauseMutex_;
  std::condition_variable_any pauseWake_;
  int ageListener_ = -1;                        // the watcher's listener id
};

// An instrument file as the store keys it.
InstrumentFile store_key(const DeviceFile& file);

}  // namespace quillon
