// The per-instrument loops of the automatic downloader: the download worker
// and the storage-age thread.
#include <algorithm>

#include "autoFileDownload/autoDownloader.h"
#include "core/Logger.h"
#include "files/FileFilter.h"

namespace quillon {
namespace {

constexpr const char* kEarliest = "1000-1-1 0:0:0";

std::vector<std::string> text_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::vector<DeviceFilePtr> autoDownloader::listDevice(const davDevice& entry) {
  // The protocol object is held for the walk: the folder reader uses it.
  auto helper = entry.connectionHelper.lock();
  if (!helper) throw Disconnected();
  return entry.FolderParser->FolderFlat();
}

void autoDownloader::deviceThread(const std::string& serial, std::stop_token stop) {
  const auto entry = deviceEntry(serial);
  if (!entry) return;
  // Ends with its instrument as with the downloader: every wait below takes
  // the registration's token, which a stop request also trips.
  std::stop_source ends = entry->lost;
  std::stop_callback stopWith(stop, [ends]() mutable { ends.request_stop(); });
  const std::stop_token token = ends.get_token();
  try {
    log().info("dav", "Starting auto downloader thread for device: " + serial);
    auto reload = std::make_shared<EventFlag>();
    deviceThreadStart(serial, *entry, token);
    const ReloadEventRegistration registration(*davController_, reload);
    while (!token.stop_requested()) {
      if (!devicePass(serial, *entry, reload, token)) break;
      if (!pause(token, settings_.passPause)) break;
    }
  } catch (const StopRequested&) {
  } catch (const Disconnected&) {
    log().error("Device disconnected during auto download folder parse: " + serial);
    // The link saw it first: the teardown follows in a moment.
    pause(token, settings_.passPause);
  } catch (const std::exception& e) {
    log().error("Auto downloader thread for device " + serial + " ended: " + e.what());
  }
  // Its last part has been noted by now: the part sizes let go of the instrument.
  if (settings_.dsc) settings_.dsc->forget(serial);
  forgetLost(serial, *entry);
}

void autoDownloader::deviceThreadStart(const std::string& serial, const davDevice& entry, std::stop_token) {
  auto files = listDevice(entry);
  {
    std::lock_guard lock(mapsMutex_);
    devFiles_[serial] = files;
  }
  for (const auto& row : store_.userRequests(serial)) {
    auto hit = std::find_if(files.begin(), files.end(), [&](const DeviceFilePtr& f) { return f->onDevicePath() == row.path; });
    if (hit == files.end()) {
      log().error("User requested file not found on device: " + serial + ", path: " + row.path);
      continue;
    }
    DeviceFilePtr file = *hit;
    startThread([this, serial, file](std::stop_token) {
      try {
        downloadRequestedFile(serial, *file);
      } catch (const std::exception& e) {
        log().error("User requested download failed for device: " + serial + ", path: " + file->onDevicePath() +
                    " with error: " + e.what());
      }
    });
  }
}

bool autoDownloader::devicePass(const std::string& serial, const davDevice& entry,
                                const std::shared_ptr<EventFlag>& reload, std::stop_token stop) {
  davController_->wait_if_disabled(serial, stop);
  const Json autoDownload = section();
  const Json filters = autoDownload.is_object() ? autoDownload.value("filters", Json::object()) : Json::object();
  std::string startDate = kEarliest;
  if (filters.is_object() && filters.contains("startDate") && filters["startDate"].is_string() &&
      !filters["startDate"].get<std::string>().empty()) {
    startDate = filters["startDate"].get<std::string>();
  }
  const auto types = text_list(filters.is_object() ? filters.value("fileTypes", Json::array()) : Json::array());
  const auto last = store_.lastAutoFileDownloadedDate(serial);
  const std::string windowStart = last && !last->empty() && *last > startDate ? *last : startDate;
  const FileFilter filter(types, windowStart);
  // Failed and skipped transfers come again whatever the starting date says.
  const FileFilter retryFilter(types, startDate);
  const auto retries = store_.retryRows(serial);

  std::vector<DeviceFilePtr> files;
  try {
    files = listDevice(entry);
  } catch (const Disconnected&) {
    log().error("Device disconnected during auto download folder parse: " + serial);
    pause(stop, settings_.passPause);
    return false;
  } catch (const std::exception& e) {
    log().error("Error during auto download folder parse for device: " + serial + " with error: " + e.what());
    return true;
  }
  {
    std::lock_guard lock(mapsMutex_);
    devFiles_[serial] = files;
  }
  auto toRetry = [&](const DeviceFile& f) {
    return retryFilter(f) && std::any_of(retries.begin(), retries.end(), [&](const File& row) {
             return f.matchesStoreRow(row.onDevicePath, row.onDeviceSize, row.date_created);
           });
  };
  std::vector<DeviceFilePtr> sorted;
  for (const auto& f : files) {
    if (filter(*f) || toRetry(*f)) sorted.push_back(f);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceFilePtr& a, const DeviceFilePtr& b) {
    if (a->creationDate != b->creationDate) return a->creationDate < b->creationDate;
    return a->name < b->name;
  });
  const auto stored = store_.storedRows(serial);
  std::vector<DeviceFilePtr> toDownload;
  for (const auto& f : sorted) {
    const bool known = std::any_of(stored.begin(), stored.end(), [&](const File& row) {
      return f->matchesStoreRow(row.onDevicePath, row.onDeviceSize, row.date_created);
    });
    if (!known) toDownload.push_back(f);
  }
  log().info("dav", "already downloaded " + std::to_string(stored.size()) + " files and " +
                        std::to_string(toDownload.size()) + " files to download");

  bool diskFullLogged = false;
  for (const auto& f : toDownload) {
    if (reload->is_set()) {
      log().info("dav", "Auto downloader reload files event set for device: " + serial + ", reloading file list");
      reload->clear();
      return true;
    }
    try {
      downloadFile(serial, *f, Priority::LOW);
      // Only forward: a retried older file does not move the start back.
      const std::string created = f->creationDate.text();
      const auto before = store_.lastAutoFileDownloadedDate(serial);
      if (!before || before->empty() || created > *before) store_.setLastAutoFileDownloadedDate(serial, created);
    } catch (const StopRequested&) {
      throw;
    } catch (const Disconnected& e) {
      log().error("Device disconnected during auto download: " + serial + ", " + f->text());
      store_.deviceDisconnected(serial, e.what());
      return true;
    } catch (const TransferInProgress& e) {
      // Another transfer of the same file is under way; it completes the row.
      log().info("dav", e.what());
    } catch (const TransferCancelled& e) {
      // The copy and its row are gone with the deletion that stopped it.
      log().info("dav", std::string(e.what()) + ": " + serial + ", " + f->text());
    } catch (const FileTooLarge& e) {
      // Logged by the size check; the push tells the page.
      store_.markSkipped(serial, store_key(*f), e.what());
    } catch (const DiskFull& e) {
      // The partial copy stays and resumes at a later pass; a smaller file
      // may still fit, so the pass goes on.
      if (!diskFullLogged) {
        log().error("Auto downloader failed for device: " + serial + ", " + f->text() + " with error: " + e.what());
        diskFullLogged = true;
      } else {
        log().info("dav", "Skipped for this pass (no disk space): " + serial + ", " + f->text());
      }
      store_.markSkipped(serial, store_key(*f), e.what());
    } catch (const std::exception& e) {
      store_.markFailed(serial, store_key(*f), e.what());
      log().error("Auto downloader failed for device: " + serial + ", " + f->text() + " with error: " + e.what());
    }
  }
  log().info("dav", "Auto downloader finished sync for device: " + serial);
  store_.setLastSyncDate(serial);
  return true;
}

void autoDownloader::_periodicOldFileCheck(const std::string& serial) {
  try {
    store_.agePass(serial, [&] {
      const auto entry = deviceEntry(serial);
      if (!entry) throw Disconnected();
      std::vector<InstrumentFile> keys;
      for (const auto& f : listDevice(*entry)) keys.push_back(store_key(*f));
      return keys;
    });
  } catch (const Disconnected&) {
    log().error("Periodic old file check: device disconnected: " + serial);
  } catch (const std::exception& e) {
    // The serial's next daily pass tries again.
    log().error("Periodic old file check failed for device: " + serial + " with error: " + e.what());
  }
}

void autoDownloader::storageAgeLoop(std::stop_token stop) {
  std::unique_lock lock(ageMutex_);
  while (!stop.stop_requested()) {
    // A lost instrument leaves the schedule; with none left the thread ends
    // and the next registration starts another.
    if (ageDue_.empty()) break;
    auto next = std::min_element(ageDue_.begin(), ageDue_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    // A copy: the entry may leave the map while this waits.
    const auto due = next->second;
    if (std::chrono::steady_clock::now() < due) {
      const std::uint64_t seen = ageChanges_;
      ageWake_.wait_until(lock, stop, due, [&] { return ageChanges_ != seen; });
      continue;
    }
    const std::string serial = next->first;
    const auto nextDue = std::chrono::steady_clock::now() + settings_.ageInterval;
    next->second = nextDue;
    lock.unlock();
    _periodicOldFileCheck(serial);
    const auto entry = deviceEntry(serial);
    const bool present = entry && !entry->connectionHelper.expired();
    lock.lock();
    // Gone without its worker noticing (one that had ended early): no further
    // passes until it is registered again, which sets a new due time.
    auto found = ageDue_.find(serial);
    if (!present && found != ageDue_.end() && found->second == nextDue) ageDue_.erase(found);
  }
  ageRunning_ = false;
  lock.unlock();
  // Ending by itself, the thread lets go of its own handle, so no ended
  // thread waits to be joined. A stop (which joins it) or the next
  // registration may have taken the handle already. Nothing of the
  // downloader is touched after this.
  std::lock_guard threads(threadsMutex_);
  if (ageThread_.get_id() == std::this_thread::get_id()) ageThread_.detach();
}

}  // namespace quillon
