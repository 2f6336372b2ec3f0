#include "core/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace quillon {

namespace {

constexpr const char* kTempMark = ".tmp-";

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

std::filesystem::path unfinished_write_name(const std::filesystem::path& file) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = file;
  temp += kTempMark + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  return temp;
}

std::filesystem::path write_temp_beside(const std::filesystem::path& file, const std::string& content, mode_t mode) {
  const std::filesystem::path temp = unfinished_write_name(file);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) fail("cannot create", temp);
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      fail("cannot write", temp);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  int synced = ::fsync(fd);
  int sync_errno = errno;
  int closed = ::close(fd);
  if (synced != 0 || closed != 0) {
    int saved = synced != 0 ? sync_errno : errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot flush", temp);
  }
  return temp;
}

void sync_folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void write_file_atomically(const std::filesystem::path& file, const std::string& content, mode_t mode) {
  const std::filesystem::path temp = write_temp_beside(file, content, mode);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot replace", file);
  }
  // Make the rename itself durable.
  sync_folder_of(file);
}

bool is_unfinished_write_name(const std::string& name, const std::string& file_name) {
  const std::string prefix = file_name + kTempMark;
  if (file_name.empty() || name.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  return dash != std::string::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

std::vector<std::filesystem::path> remove_unfinished_writes(const std::vector<std::filesystem::path>& files) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  for (const auto& file : files) {
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const std::string file_name = file.filename().string();
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (!is_unfinished_write_name(it->path().filename().string(), file_name)) continue;
      std::error_code kind;
      // A link is removed as the link; a folder of that name is not ours.
      if (it->symlink_status(kind).type() == fs::file_type::directory) continue;
      found.push_back(it->path());
    }
    for (const auto& path : found) {
      if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace quillon
