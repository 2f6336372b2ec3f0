#include "update/updateDownloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/Logger.h"
#include "core/ThreadJoin.h"
#include "update/UpdateStaging.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json download_payload(DownloadState state) {
  return Json{{"Request", "downloadUpdate"}, {"Response", Json{{"status", to_text(state)}}}};
}

// Receives the archive into `file` (created anew).
std::uint64_t save_archive(const std::string& link, const UpdateSettings& settings, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::generic_category().message(errno));
  std::uint64_t size = 0;
  try {
    size = https_save(link, settings.archive_limits, settings.ca_file, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + file.string() + ": " + std::generic_category().message(errno));
  return size;
}

}  // namespace

std::string to_text(DownloadState state) {
  switch (state) {
    case DownloadState::downloaded: return "downloaded";
    case DownloadState::downloading: return "downloading";
    case DownloadState::unknown: return "unknown";
    case DownloadState::failed: return "failed";
  }
  return "unknown";
}

updateDownloader::updateDownloader(EventManager& eventManager, UpdateSettings settings,
                                   std::shared_ptr<ManifestCache> cache)
    : eventManager_(eventManager),
      settings_(std::move(settings)),
      cache_(std::move(cache)),
      folder_(settings_.update_path) {
  fs::create_directories(folder_);
  UpdateStaging::remove_leftovers(folder_);
  try {
    lookup_ = std::thread([this] { _updateDownloadLink(); });
    {
      std::lock_guard lock(mutex_);
      downloadedVersion_.clear();
    }
    set_status(DownloadState::unknown);
    const fs::path versionFile = folder_ / "version";
    if (fs::exists(versionFile)) {
      const std::string recorded = read_text(versionFile);
      {
        std::lock_guard lock(mutex_);
        downloadedVersion_ = recorded;
      }
      if (_isNewestDownloaded()) set_status(DownloadState::downloaded);
      if (_isDownloadedOld()) {
        clearDownloadFolder();
        set_status(DownloadState::unknown);
      } else {
        std::lock_guard lock(mutex_);
        holds_download_ = true;
      }
    }
  } catch (const std::exception& e) {
    logger().error(std::string("Error initializing updateDownloader: ") + e.what());
    set_status(DownloadState::failed);
    std::lock_guard lock(mutex_);
    downloadedVersion_.clear();
    holds_download_ = false;
  }
}

updateDownloader::~updateDownloader() {
  if (lookup_.joinable()) lookup_.join();
  std::unique_lock lock(mutex_);
  std::thread running = std::move(downloader_);
  lock.unlock();
  if (running.joinable()) running.join();
}

updateCheck updateDownloader::checker() { return updateCheck(settings_, cache_); }

void updateDownloader::set_status(DownloadState state) {
  {
    std::lock_guard lock(mutex_);
    status_.store(state);
  }
  idle_.notify_all();
}

std::string updateDownloader::downloadedVersion() const {
  std::lock_guard lock(mutex_);
  return downloadedVersion_;
}

bool updateDownloader::holdsDownload() const {
  std::lock_guard lock(mutex_);
  return holds_download_;
}

std::optional<std::string> updateDownloader::updateZipLink() const {
  std::lock_guard lock(mutex_);
  return updateZipLink_;
}

bool updateDownloader::wait_until_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return status_.load() != DownloadState::downloading; });
}

bool updateDownloader::_isNewestDownloaded() { return checker().getVersionText() == downloadedVersion(); }

bool updateDownloader::_isDownloadedOld() {
  const Version running = updateCheck::parseVersion(settings_.running_version);
  const Version recorded = updateCheck::parseVersion(downloadedVersion());
  return updateCheck::compare_versions(running, recorded) != -1;
}

void updateDownloader::_updateDownloadLink() {
  if (!settings_.server_url) return;  // the update is off: no link to look up
  try {
    const Json manifest = parse_manifest(
        https_get(endpoint_of(settings_) + "/update.json", settings_.link_limits, settings_.ca_file));
    const Json& entry = platform_entry(manifest, settings_);
    std::optional<std::string> link;
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) link = url->get<std::string>();
    std::lock_guard lock(mutex_);
    updateZipLink_ = link;
  } catch (const std::exception& e) {
    logger().error(std::string("updating download link"), std::string(e.what()));
  }
}

DownloadState updateDownloader::download(bool force) {
  _updateDownloadLink();
  if (!fs::is_directory(folder_)) throw std::runtime_error("download path does not exist");
  if (!force && (_isNewestDownloaded() || dwnlStatus() == DownloadState::downloaded)) return dwnlStatus();
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    if (status_.load() == DownloadState::downloading) return DownloadState::downloading;
    status_.store(DownloadState::downloading);
    finished = std::move(downloader_);
    downloader_ = std::thread([this] { _download(); });
  }
  // The earlier download ended (its state is no longer `downloading`); a
  // listener of its last event that starts this one must not wait for itself.
  join_unless_self(finished);
  return DownloadState::downloading;
}

void updateDownloader::_download() {
  try {
    set_status(DownloadState::downloading);
    eventManager_.trigger(EventName::DOWNLOAD_START, EventArgs{{std::any(download_payload(DownloadState::downloading))}, {}});
    const std::optional<std::string> link = updateZipLink();
    if (!settings_.server_url) throw std::runtime_error(settings_.missing_host_message);
    if (!link || link->empty()) throw std::runtime_error("no update archive address is known");
    // The new folder is made whole beside the update folder; a failure on the
    // way leaves the update folder as it was and nothing of the attempt.
    UpdateStaging staging(folder_);
    const std::uint64_t size = save_archive(*link, settings_, staging.archive());
    logger().info("general", "downloaded update from " + *link + " -> " + std::to_string(size) + " bytes");
    logger().info("general", std::string("extracting zip"));
    extract_zip(staging.archive(), staging.unpacked(), settings_.unpack_limits);
    const std::string version = checker().getVersionText();
    write_file_atomically(staging.unpacked() / "version", version, 0644);
    if (settings_.system == "linux") {
      std::error_code ec;
      fs::permissions(staging.unpacked() / "updater", fs::perms(0755), fs::perm_options::replace, ec);
      if (ec) logger().error("Warning: Could not make " + (folder_ / "updater").string() + " executable: " + ec.message());
    }
    staging.replace();
    {
      std::lock_guard lock(mutex_);
      downloadedVersion_ = version;
      holds_download_ = true;
    }
    set_status(DownloadState::downloaded);
  } catch (const std::exception& e) {
    {
      // The staging leaves the update folder as it was: an earlier download stays whole.
      std::error_code ec;
      const bool still_there = fs::exists(folder_ / "version", ec);
      std::lock_guard lock(mutex_);
      downloadedVersion_.clear();
      holds_download_ = holds_download_ && still_there;
    }
    set_status(DownloadState::failed);
    logger().error(std::string(e.what()));
  }
  eventManager_.trigger(EventName::DOWNLOAD_FINISH, EventArgs{{std::any(download_payload(dwnlStatus()))}, {}});
}

void updateDownloader::clearDownloadFolder() {
  {
    std::lock_guard lock(mutex_);
    holds_download_ = false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
    const fs::path path = folder_ / entry.path().filename();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!ec) {
      if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
      } else {
        fs::remove(path, ec);
      }
    }
    if (ec) std::cout << "Failed to delete " << path.string() << ". Reason: " << ec.message() << std::endl;
  }
}

}  // namespace quillon
