#include "autoFileDownload/autoDownloader.h"

#include <algorithm>

#include "Device/Device.h"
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

DownloaderSettings transfer_settings(AutoDownloaderSettings& s) {
  DownloaderSettings d = s.transfers;
  d.dsc = s.dsc;
  // The watcher lives as long as the process (or the test that made it).
  d.gate = std::shared_ptr<DownloadGate>(&controller_of(s), [](DownloadGate*) {});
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
      Downloader(transfer_settings(settings)),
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
    std::lock_guard lock(pauseMutex_);
    ++ageRequests_;
  }
  pauseWake_.notify_all();
}

bool autoDownloader::agePause(std::stop_token stop, std::uint64_t seen) {
  std::unique_lock lock(pauseMutex_);
  pauseWake_.wait_for(lock, stop, settings_.ageInterval,
                      [&] { return stopping_.load() || ageRequests_.load() != seen; });
  return !stop.stop_requested() && !stopping_.load();
}

void autoDownloader::stop() {
  stopping_.store(true);
  std::list<Worker> workers;
  std::map<std::string, std::jthread> ages;
  {
    std::lock_guard lock(threadsMutex_);
    workers.swap(threads_);
    ages.swap(ageThreads_);
  }
  for (auto& w : workers) w.thread.request_stop();
  for (auto& [serial, t] : ages) t.request_stop();
  pauseWake_.notify_all();
  // jthreads join as they go out of scope.
}

bool autoDownloader::pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(pauseMutex_);
  pauseWake_.wait_for(lock, stop, d, [this] { return stopping_.load(); });
  return !stop.stop_requested() && !stopping_.load();
}

void autoDownloader::startThread(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threadsMutex_);
  if (stopping_.load()) return;
  threads_.remove_if([](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::jthread([body = std::move(body), done](std::stop_token stop) {
                              body(stop);
                              done->store(true);
                            }),
                            done});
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

// ---- registration ----

void autoDownloader::add_device(std::shared_ptr<Device> device) {
  if (!device) return;
  addDevice(device->serial(), device->info().name, device->connection());
}

bool autoDownloader::addDevice(const std::string& serial, const std::string& deviceName,
                               std::shared_ptr<connectionHelper> deviceInterface) {
  log().info("dav", "Initializing auto downloader for device: " + serial + " : " + deviceName);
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
    {
      std::lock_guard lock(mapsMutex_);
      devices_[serial] = davDevice{deviceInterface, std::move(parser), deviceName};
    }
    log().info("dav", "Auto downloader initialized for device: " + serial);
    startThread([this, serial](std::stop_token stop) { deviceThread(serial, stop); });
    startPeriodicOldFileCheck(serial);
    return true;
  } catch (const std::exception& e) {
    log().error("Auto downloader initialization failed for device: " + serial + " with error: " + e.what());
    return false;
  }
}

void autoDownloader::startPeriodicOldFileCheck(const std::string& serial) {
  std::lock_guard lock(threadsMutex_);
  // One per serial for the life of the process: each pass reads the
  // serial's current entry, so a reconnection needs no further thread.
  if (stopping_.load() || ageThreads_.count(serial)) return;
  ageThreads_.emplace(serial, std::jthread([this, serial](std::stop_token stop) { _periodicOldFileCheck(serial, stop); }));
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
  const auto entry = deviceEntry(serial);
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
  } catch (const Disconnected&) {
    store_.deviceDisconnected(serial);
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
