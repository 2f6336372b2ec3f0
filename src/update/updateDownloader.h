#pragma once
// The one update downloader: fetches the archive that the manifest names for
// this platform to disk, unpacks it into a new folder that replaces the
// update folder whole (the archive kept as "update.zip", its version in the
// "version" file), and announces the start and the end of each download on
// the event bus (DOWNLOAD_START, DOWNLOAD_FINISH). A failed download leaves
// the update folder as it was.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/EventManager.h"
#include "update/UpdateSettings.h"
#include "update/updateChecker.h"

namespace quillon {

enum class DownloadState { downloaded, downloading, unknown, failed };

std::string to_text(DownloadState state);

class updateDownloader {
 public:
  // Creates the update folder (a failure reaches the caller), starts the
  // link lookup on its own thread and restores the state of an earlier download.
  updateDownloader(EventManager& eventManager, UpdateSettings settings = process_update_settings(),
                   std::shared_ptr<ManifestCache> cache = shared_manifest_cache());
  // Waits for the lookup and download threads (each is time-limited).
  ~updateDownloader();
  updateDownloader(const updateDownloader&) = delete;
  updateDownloader& operator=(const updateDownloader&) = delete;

  // Starts a download on its own thread and returns `downloading`, or
  // returns the current state when one runs (or, unforced, when the newest
  // is there). Throws "download path does not exist".
  DownloadState download(bool force = true);
  // Removes everything inside the update folder, links themselves, not their targets.
  void clearDownloadFolder();

  DownloadState dwnlStatus() const { return status_.load(); }
  // Whether the update folder holds a whole unpacked download newer than the
  // running program: the last download, or an earlier one that a failed
  // download left as it was (what "installUpdate" would start).
  bool holdsDownload() const;
  std::string downloadedVersion() const;
  std::optional<std::string> updateZipLink() const;
  // Until no download runs; false when `limit` passed first.
  bool wait_until_idle(std::chrono::milliseconds limit);
  const UpdateSettings& settings() const { return settings_; }

 private:
  void _updateDownloadLink();
  void _download();
  bool _isNewestDownloaded();
  bool _isDownloadedOld();
  updateCheck checker();
  void set_status(DownloadState state);

  EventManager& eventManager_;
  UpdateSettings settings_;
  std::shared_ptr<ManifestCache> cache_;
  std::filesystem::path folder_;
  std::atomic<DownloadState> status_{DownloadState::unknown};

  mutable std::mutex mutex_;  // guards the fields below and the test-and-set of `downloading`
  std::condition_variable idle_;
  std::string downloadedVersion_;
  bool holds_download_ = false;
  std::optional<std::string> updateZipLink_;
  std::thread lookup_;
  std::thread downloader_;
};

}  // namespace quillon
