/*
 * Gathers support data into the log folder, then zips that folder into an archive named by day in
 * the data folder. The order matters: the database copy, the setups and the system text must be on
 * disk before the folder is walked. Trouble with the database copy or one instrument's setup is
 * logged, and trouble collecting the system text puts a fallback text in its place, so the archive
 * is still built. An exception raised while zipping reaches the caller.
 */
#include "web/SupportArchive.h"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/Logger.h"
#include "web/ZipWriter.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

// An allow list: with no separator among the permitted characters, a name made from these parts
// cannot point into another folder.
bool safe_name_part(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (unsigned char c : part) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void write_whole(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the second check, so a full disk is reported here; the stream's destructor
  // would swallow the error.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void save_setups(const fs::path& setupFolder, const std::vector<InstrumentSetupSource>& instruments) {
  for (const auto& device : instruments) {
    // The try sits inside the loop, so one failing instrument is logged and the next still gets
    // its file. An instrument that has no setup to give is passed over without a log entry.
    try {
      auto name = setup_file_name(device.type, device.serial);
      if (!name) throw std::runtime_error("the type or serial is not a safe file name");
      std::optional<std::string> bytes = device.downloadSetup ? device.downloadSetup() : std::nullopt;
      if (!bytes || bytes->empty()) continue;
      write_whole(setupFolder / *name, *bytes);
      logger().info("general", "Saved setup file for device " + device.serial);
    } catch (const std::exception& e) {
      logger().error("Error downloading setup for device " + device.serial + ": " + e.what());
    }
  }
}

// The log folder's own files first, then each subfolder's, in listing order.
void add_folder(ZipWriter& zip, const fs::path& root, const fs::path& folder) {
  std::vector<fs::path> subfolders;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // A symlinked folder is not entered, so a link back to a parent cannot make the recursion
    // endless.
    if (entry.is_directory() && !entry.is_symlink()) {
      subfolders.push_back(entry.path());
    } else if (entry.is_regular_file()) {
      zip.add_file(entry.path(), fs::relative(entry.path(), root).generic_string());
    }
  }
  for (const auto& sub : subfolders) add_folder(zip, root, sub);
}

std::string local_date_yymmdd() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d", &tm);
  return text;
}

}  // namespace

std::optional<std::string> setup_file_name(const std::string& type, const std::string& serial) {
  if (!safe_name_part(type) || !safe_name_part(serial)) return std::nullopt;
  return type + "_" + serial + "_setup.rzs";
}

void backup_database(const fs::path& source, const fs::path& target) {
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  auto close_both = [&] {
    if (from) sqlite3_close(from);
    if (to) sqlite3_close(to);
  };
  // SQLite usually hands back a handle even when opening fails; the message is read from it first,
  // and it still has to be closed.
  if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = from ? sqlite3_errmsg(from) : "cannot open";
    close_both();
    throw std::runtime_error(why);
  }
  std::error_code ignored;
  fs::remove(target, ignored);
  if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string why = to ? sqlite3_errmsg(to) : "cannot create";
    close_both();
    throw std::runtime_error(why);
  }
  // Lets the copy wait up to five seconds for a lock that a writer holds on the source.
  sqlite3_busy_timeout(from, 5000);
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (!backup) {
    std::string why = sqlite3_errmsg(to);
    close_both();
    throw std::runtime_error(why);
  }
  // -1 copies all the pages in one call. The backup object is finished before rc is looked at,
  // because both connections can be closed properly only once it is gone, on success and failure
  // alike.
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    std::string why = sqlite3_errstr(rc);
    close_both();
    throw std::runtime_error(why);
  }
  // A copy in one file: no write-ahead log beside it.
  sqlite3_exec(to, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  // Closed before the permissions and time are copied from the source, so that no later write by
  // SQLite changes the time again.
  close_both();
  fs::permissions(target, fs::status(source).permissions());
  fs::last_write_time(target, fs::last_write_time(source));
}

void remove_zips_older_than(const fs::path& dataFolder, int days) {
  // Widened before multiplying, so a large day count does not overflow an int; 3 days give 259200
  // seconds.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long long>(days) * 86400);
  for (const auto& entry : fs::directory_iterator(dataFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kZipPrefix, 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
    try {
      if (fs::last_write_time(entry.path()) < cutoff) {
        // Thrown to the catch below, so a folder with an archive's name is logged and kept;
        // fs::remove would delete it if it were empty.
        if (entry.is_directory()) throw std::runtime_error("Is a directory: " + entry.path().string());
        fs::remove(entry.path());
      }
    } catch (const std::exception& e) {
      logger().error("deleting log zip", e.what());
    }
  }
}

fs::path build_support_archive(const SupportArchiveSettings& settings,
                               const std::function<std::vector<InstrumentSetupSource>()>& instruments) {
  const fs::path logs = settings.dataFolder / "logs";
  const fs::path setups = logs / "device_setups";
  const fs::path sysInfo = logs / "system_info.txt";
  fs::create_directories(logs);
  fs::create_directories(setups);

  const fs::path database = settings.dataFolder / "database.db";
  std::error_code ec;
  if (fs::exists(database, ec)) {
    try {
      backup_database(database, logs / "database.db");
    } catch (const std::exception& e) {
      logger().error(std::string("Error copying database file: ") + e.what());
    }
  }

  try {
    // A throw from instruments() skips system_info_text too, and the file then holds the fallback
    // with that error.
    save_setups(setups, instruments());
    write_whole(sysInfo, system_info_text(settings.systemInfo));
  } catch (const std::exception& e) {
    write_whole(sysInfo, system_info_fallback(e.what()));
  }

  // The name carries just the local day, so two archives built on the same day share one path.
  const fs::path zipPath = settings.dataFolder / (std::string(kZipPrefix) + local_date_yymmdd() + ".zip");
  try {
    remove_zips_older_than(settings.dataFolder, settings.keepDays);
  } catch (...) {
    // A folder that cannot be listed keeps its old archives.
  }
  ZipWriter zip(zipPath);
  add_folder(zip, logs, logs);
  zip.close();
  // An empty path, not an exception, tells the caller that no archive is there after closing.
  if (!fs::exists(zipPath, ec)) return {};
  std::this_thread::sleep_for(settings.pauseBeforeSending);
  return zipPath;
}

}  // namespace quillon
