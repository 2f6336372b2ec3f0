#include "core/app/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillon {

namespace fs = std::filesystem;

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstanceLock::Result SingleInstanceLock::acquire() {
  // A few tries: a run that is ending deletes the file it locked, so a lock
  // won on a file that is no longer at the path is no lock at all.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = "cannot open lock file " + path_.string() + ": " + std::strerror(errno);
      return Result::Failed;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      error_ = "lock file " + path_.string() + " is not a regular file";
      return Result::Failed;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EACCES || err == EAGAIN) return Result::HeldByOther;
      error_ = "cannot lock " + path_.string() + ": " + std::strerror(err);
      return Result::Failed;
    }
    struct stat now {};
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
      fd_ = fd;
      return Result::Acquired;
    }
    ::close(fd);
  }
  error_ = "lock file " + path_.string() + " keeps changing";
  return Result::Failed;
}

void SingleInstanceLock::release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

fs::path SingleInstanceLock::temp_folder(const std::function<std::string(const std::string&)>& environment) {
  std::vector<fs::path> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    std::string value = environment(name);
    if (!value.empty()) candidates.emplace_back(value);
  }
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0) return folder;
  }
  return fs::current_path();
}

fs::path SingleInstanceLock::lock_file_for(const std::string& start_path, const fs::path& temp) {
  fs::path program = fs::absolute(start_path).lexically_normal();
  std::string name = program.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) program.replace_filename(name.substr(0, dot));
  std::string flat;
  for (char c : program.string()) {
    if (c == '/' || c == '\\') {
      flat += '-';
    } else if (c != ':') {
      flat += c;
    }
  }
  return (temp / (flat + "-.lock")).lexically_normal();
}

}  // namespace quillon
