#include "update/UpdateStaging.h"

#include <fcntl.h>
#include <stdio.h>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string staging_prefix(const fs::path& update_folder) {
  std::string prefix = ".";
  prefix += update_folder.filename().string();
  prefix += ".staging-";
  return prefix;
}

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::generic_category().message(error));
}

}  // namespace

UpdateStaging::UpdateStaging(fs::path update_folder) : update_folder_(std::move(update_folder)) {
  if (update_folder_.filename().empty()) update_folder_ = update_folder_.parent_path();
  std::string name = (update_folder_.parent_path() / (staging_prefix(update_folder_) + "XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) fail("cannot create a staging folder beside " + update_folder_.string(), errno);
  folder_ = name;
  archive_ = folder_ / "update.zip";
  unpacked_ = folder_ / "unpacked";
}

UpdateStaging::~UpdateStaging() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void UpdateStaging::replace() {
  // The archive as received belongs to the new folder, over a member of its name.
  std::error_code ec;
  fs::rename(archive_, unpacked_ / "update.zip", ec);
  if (ec) throw std::runtime_error("cannot move the archive into the new update folder: " + ec.message());
  // One step where the file system allows it: the old contents land in the
  // staging folder and go with it.
  if (::renameat2(AT_FDCWD, unpacked_.c_str(), AT_FDCWD, update_folder_.c_str(), RENAME_EXCHANGE) == 0) return;
  if (errno != EINVAL && errno != ENOENT && errno != ENOSYS) fail("cannot replace " + update_folder_.string(), errno);
  const fs::path old = folder_ / "old";
  const bool had_old = ::rename(update_folder_.c_str(), old.c_str()) == 0;
  if (!had_old && errno != ENOENT) fail("cannot move " + update_folder_.string() + " aside", errno);
  if (::rename(unpacked_.c_str(), update_folder_.c_str()) != 0) {
    const int error = errno;
    if (had_old) ::rename(old.c_str(), update_folder_.c_str());
    fail("cannot replace " + update_folder_.string(), error);
  }
}

void UpdateStaging::remove_leftovers(const fs::path& update_folder) {
  fs::path folder = update_folder;
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::string prefix = staging_prefix(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code removing;
    fs::remove_all(it->path(), removing);
  }
}

}  // namespace quillon
