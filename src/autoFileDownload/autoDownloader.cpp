#include "autoFileDownload/autoDownloader.h"

#include <algorithm>

#include "Device/Device.h"
#include "Device/exceptions.h"
#include "Device/links/ConnectionInterface.h"
#include "autoFileDownload/StorePaths.h"
#include "core/Logger.h"
#include "core/Numbers.h"
#include "core/TextFields.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

fs::path store_root(const AutoDownloaderSettings& s) {
  if (s.path.empty()) return ".";
  return fs::path(s.path).lexically_normal();
}

FileStoreSettings store_settings(const AutoDownloaderSettings& s) {
  FileStoreSettings f;
  f.storeRoot = store_root(s);
  f.db_path = s.db_path;
  f.busy_timeout_ms = s.busy_timeout_ms;
  f.configGet = s.configGet;
  f.log = s.log;
  f.now = s.now;
  f.append = s.append;
  if (f.log) f.log->info("dav", "dav path: " + f.storeRoot.string());
  else logger().info("dav", "dav path: " + f.storeRoot.string());
  return f;
}

DavConfigController& controller_of(const AutoDownloaderSettings& s) {
  return s.davController ? *s.davController : DavConfigController::instance();
}

DownloaderSettings transfer_settings(AutoDownloaderSettings& s, std::shared_ptr<InstrumentLoss> loss) {
  DownloaderSettings d = s.transfers;
  d.dsc = s.dsc;
  // The settings gate, whose wait also ends when the instrument is lost.
  d.gate = std::move(loss);
  if (!d.log) d.log = s.log;
  return d;
}

}  // namespace

InstrumentFile store_key(const DeviceFile& file) {
  InstrumentFile k;
  k.onDevicePath = file.onDevicePath();
  k.name = file.name;
  k.dateCreated = file.creationDate.text();
  k.size = file.size;
  k.address = file.address_;
  k.text = file.text();
  return k;
}

autoDownloader::autoDownloader(AutoDownloaderSettings settings)
    : detail::StoreHolder(store_settings(settings)),
      detail::LossHolder(controller_of(settings)),
      Downloader(transfer_settings(settings, loss_)),
      settings_(std::move(settings)),
      davController_(&controller_of(settings_)) {
  store_.setListingCheck([this](const std::string& serial, const File& row) -> std::optional<bool> {
    auto listing = devFilesOf(serial);
    if (!listing) return std::nullopt;
    return std::any_of(listing->begin(), listing->end(), [&](const DeviceFilePtr& f) {
      return f->matchesStoreRow(row.onDevicePath, row.onDeviceSize, row.date_created);
    });
  });
  store_.checkFileDeleted();
  ageListener_ = davController_->addAgeSettingListener([this] { runAgePassNow(); });
}

autoDownloader::~autoDownloader() {
  davController_->removeAgeSettingListener(ageListener_);
  stop();
}

void autoDownloader::runAgePassNow() {
  {
    std::lock_guard lock(ageMutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [serial, due] : ageDue_) due = now;
    ++ageChanges_;
  }
  ageWake_.notify_all();
}

void autoDownloader::stop() {
  stopping_.store(true);
  std::list<std::jthread> workers;
  std::jthread age;
  {
    std::lock_guard lock(threadsMutex_);
    workers.swap(threads_);
    age.swap(ageThread_);
  }
  for (auto& w : workers) w.request_stop();
  age.request_stop();
  pauseWake_.notify_all();
  {
    std::lock_guard lock(mapsMutex_);  // a waiter checks stopping_ under it
  }
  registrationEnded_.notify_all();
  // jthreads join as they go out of scope.
}

std::size_t autoDownloader::registered_count() const {
  std::lock_guard lock(mapsMutex_);
  return devices_.size();
}

std::size_t autoDownloader::worker_count() const {
  std::lock_guard lock(threadsMutex_);
  return threads_.size();
}

bool autoDownloader::age_thread_held() const {
  std::lock_guard lock(threadsMutex_);
  return ageThread_.joinable();
}

std::size_t autoDownloader::age_schedule_count() const {
  std::lock_guard lock(ageMutex_);
  return ageDue_.size();
}

bool autoDownloader::pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(pauseMutex_);
  pauseWake_.wait_for(lock, stop, d, [this] { return stopping_.load(); });
  return !stop.stop_requested() && !stopping_.load();
}

void autoDownloader::startThread(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threadsMutex_);
  if (stopping_.load()) return;
  const auto worker = threads_.emplace(threads_.end());
  // The worker cannot reach forgetWorker before this assignment: it needs the lock held here.
  *worker = std::jthread([this, body = std::move(body), worker](std::stop_token stop) {
    body(stop);
    forgetWorker(worker);
  });
}

void autoDownloader::forgetWorker(std::list<std::jthread>::iterator worker) {
  std::lock_guard lock(threadsMutex_);
  // Once stopping, stop() holds the list and joins this thread.
  if (stopping_.load()) return;
  worker->detach();
  threads_.erase(worker);
  // Once the lock is released, this thread touches nothing of the downloader.
}

std::optional<std::vector<DeviceFilePtr>> autoDownloader::devFilesOf(const std::string& serial) const {
  std::lock_guard lock(mapsMutex_);
  auto found = devFiles_.find(serial);
  if (found == devFiles_.end()) return std::nullopt;
  return found->second;
}

std::optional<davDevice> autoDownloader::deviceEntry(const std::string& serial) const {
  std::lock_guard lock(mapsMutex_);
  auto found = devices_.find(serial);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::optional<davDevice> autoDownloader::registeredEntry(const std::string& serial) const {
  std::unique_lock lock(mapsMutex_);
  registrationEnded_.wait_for(lock, settings_.registrationWait,
                              [&] { return stopping_.load() || !registering_.count(serial); });
  auto found = devices_.find(serial);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

// ---- registration ----

void autoDownloader::expect_device(const std::string& serial) {
  std::lock_guard lock(mapsMutex_);
  registering_.insert(serial);
}

void autoDownloader::add_device(std::shared_ptr<Device> device) {
  if (!device) return;
  auto lost = registerDevice(device->serial(), device->info().name, device->connection());
  // The callback holds only the source, so it is safe whoever goes first.
  if (lost) device->when_lost([lost = *lost]() mutable { lost.request_stop(); });
}

bool autoDownloader::addDevice(const std::string& serial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
  return registerDevice(serial, deviceName, std::move(deviceInterface)).has_value();
}

std::optional<std::stop_source> autoDownloader::registerDevice(const std::string& serial, const std::string& deviceName,
                                                               std::shared_ptr<connectionHelper> deviceInterface) {
  log().info("dav", "Initializing auto downloader for device: " + serial + " : " + deviceName);
  // Whatever the outcome, transfers waiting for this registration go on.
  struct EndsRegistration {
    autoDownloader& self;
    const std::string& serial;
    ~EndsRegistration() {
      {
        std::lock_guard lock(self.mapsMutex_);
        self.registering_.erase(serial);
      }
      self.registrationEnded_.notify_all();
    }
  } ends{*this, serial};
  try {
    if (!deviceInterface) throw std::invalid_argument("no protocol object");
    store_.registerDevice(serial);
    const auto disk = deviceInterface->getWorkingDisk();
    if (!disk) throw std::runtime_error("the instrument gave no working disk");
    const auto address = parse_int(disk->second, 10,
                                   NumberSyntax{.allow_blanks = false, .allow_underscores = false, .allow_non_finite = false});
    if (!address) throw std::runtime_error("working folder address is not a whole number: " + disk->second);
    auto parser = std::make_shared<FolderParser>(static_cast<long long>(*address), *deviceInterface, "",
                                                 settings_.walkLimits, settings_.log);
    std::stop_source lost = loss_->begin(serial);
    {
      std::lock_guard lock(mapsMutex_);
      // Registrations whose instrument has gone meanwhile go with this one.
      std::erase_if(devices_, [&](const auto& entry) {
        if (!entry.second.connectionHelper.expired()) return false;
        devFiles_.erase(entry.first);
        return true;
      });
      devices_[serial] = davDevice{deviceInterface, std::move(parser), deviceName, lost};
    }
    log().info("dav", "Auto downloader initialized for device: " + serial);
    startThread([this, serial](std::stop_token stop) { deviceThread(serial, stop); });
    startPeriodicOldFileCheck(serial);
    return lost;
  } catch (const std::exception& e) {
    log().error("Auto downloader initialization failed for device: " + serial + " with error: " + e.what());
    return std::nullopt;
  }
}

void autoDownloader::forgetLost(const std::string& serial, const davDevice& entry) {
  if (!entry.lost.stop_requested() || stopping_.load()) return;
  {
    std::lock_guard lock(mapsMutex_);
    auto found = devices_.find(serial);
    if (found == devices_.end() || found->second.lost != entry.lost) return;  // registered anew
    devices_.erase(found);
    devFiles_.erase(serial);
    // Under the map lock, so a new registration's schedule is never dropped.
    std::lock_guard age(ageMutex_);
    ageDue_.erase(serial);
    ++ageChanges_;
  }
  // With the last instrument gone the storage-age thread ends now.
  ageWake_.notify_all();
  loss_->end(serial, entry.lost);
  // A transfer that the loss stopped between parts left its row "downloading":
  // it waits for the instrument's return, and the page is told.
  store_.deviceDisconnected(serial, Disconnected().what());
}

void autoDownloader::startPeriodicOldFileCheck(const std::string& serial) {
  bool start = false;
  {
    std::lock_guard lock(ageMutex_);
    if (stopping_.load()) return;
    // The first pass at once.
    ageDue_[serial] = std::chrono::steady_clock::now();
    ++ageChanges_;
    start = !std::exchange(ageRunning_, true);
  }
  ageWake_.notify_all();
  if (!start) return;
  std::lock_guard lock(threadsMutex_);
  if (stopping_.load()) return;
  // An earlier thread found the schedule empty and is ending; it may be
  // waiting for this lock to let go of its handle, so it is let go here.
  if (ageThread_.joinable()) ageThread_.detach();
  ageThread_ = std::jthread([this](std::stop_token stop) { storageAgeLoop(stop); });
}

// ---- storing one file ----

bool autoDownloader::isCurrentFile(connectionHelper& helper, const DeviceFile& file) {
  const std::string reply =
      helper.connectionInterface->read_singleStr("#D,R,0," + std::to_string(file.address_) + ",0,0;");
  if (reply.empty()) return false;
  const auto fields = split_fields(reply.substr(0, reply.size() - 1), ',');
  return !fields.empty() && fields.back() == "0";
}

std::int64_t autoDownloader::beforeDownload(const DeviceFile& file, const std::string& serial) {
  const InstrumentFile key = store_key(file);
  store_.checkSizeLimit(key, serial, store_.sizeLimitBytes());
  const auto entry = deviceEntry(serial);
  if (!entry) throw std::runtime_error("Device " + serial + " is not registered for automatic download");
  auto helper = entry->connectionHelper.lock();
  if (!helper) throw Disconnected();
  const bool current = isCurrentFile(*helper, file);
  return store_.prepareRow(serial, entry->deviceName, key, current);
}

void autoDownloader::onPartialFileDownloaded(const std::string& fileBytes, const DeviceFile& file,
                                             const std::string& serial) {
  store_.onPartialFileDownloaded(fileBytes, store_key(file), serial);
}

void autoDownloader::onFileDownloaded(std::int64_t byteCount, const DeviceFile& file, const std::string& serial) {
  const InstrumentFile key = store_key(file);
  store_.onFileDownloaded(key, serial);
  const Json autoDownload = section();
  if (autoDownload.is_object() && json_truthy(autoDownload.value("deleteAfterDownload", Json(false)))) {
    if (auto entry = deviceEntry(serial)) {
      auto helper = entry->connectionHelper.lock();
      if (!helper) throw Disconnected();
      helper->deleteFile(key.onDevicePath);  // a refusal changes nothing here
    }
  }
  log().info("dav", "File downloaded:", dwnlPath().string(), key.onDevicePath, serial, byteCount);
}

void autoDownloader::downloadFile(const std::string& serial, const DeviceFile& i, Priority prio) {
  const InstrumentFile key = store_key(i);
  // An instrument is listed before its registration ends; a transfer asked
  // for it in that moment waits rather than fail unseen.
  const auto entry = registeredEntry(serial);
  if (!entry) throw std::runtime_error("Device " + serial + " is not registered for automatic download");
  const fs::path folder = store_copy_folder(dwnlPath(), serial, key.onDevicePath);
  log().info("dav", "Dav downloading file", serial, key.text, folder.string());
  auto inFlight = store_.beginTransfer(serial, key);
  const std::int64_t offset = beforeDownload(i, serial);
  if (prio != Priority::LOW) store_.recordUserRequest(serial, key.onDevicePath);
  auto helper = entry->connectionHelper.lock();
  if (!helper) throw Disconnected();
  std::int64_t received = 0;
  TransferOptions options;
  options.offset = offset;
  options.prio = prio;
  // Parts go straight to the copy; the file is never held whole here.
  options.collect = false;
  options.stepCallback = [&](const std::string& part) {
    if (stopping_.load()) throw StopRequested();
    received += static_cast<std::int64_t>(part.size());
    onPartialFileDownloaded(part, i, serial);
  };
  options.finishedCallback = [&](const std::string&) { onFileDownloaded(received, i, serial); };
  downloadByPath(key.onDevicePath, serial, *helper, std::move(options));
}

void autoDownloader::downloadRequestedFile(const std::string& serial, const DeviceFile& i) {
  try {
    downloadFile(serial, i, Priority::MEDIUM);
  } catch (const StopRequested&) {
    throw;
  } catch (const TransferInProgress&) {
    throw;  // the other transfer completes the row
  } catch (const TransferCancelled&) {
    throw;  // deleted meanwhile: nothing is left to mark
  } catch (const Disconnected& e) {
    store_.deviceDisconnected(serial, e.what());
    throw;
  } catch (const FileTooLarge& e) {
    store_.markSkipped(serial, store_key(i), e.what());
    throw;
  } catch (const DiskFull& e) {
    store_.markSkipped(serial, store_key(i), e.what());
    throw;
  } catch (const std::exception& e) {
    store_.markFailed(serial, store_key(i), e.what());
    throw;
  }
}

void autoDownloader::fileDeletedFromDevice(const std::string& devSerial, const std::string& filePath) {
  {
    std::lock_guard lock(mapsMutex_);
    auto found = devFiles_.find(devSerial);
    if (found != devFiles_.end()) {
      auto& list = found->second;
      auto hit = std::find_if(list.begin(), list.end(), [&](const DeviceFilePtr& f) { return f->matches(filePath); });
      if (hit != list.end()) list.erase(hit);
    }
  }
  store_.forgetDeletedRow(devSerial, filePath);
}

}  // namespace quillon
