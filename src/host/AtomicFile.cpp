#include "AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace quillon {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

void replace_file_atomically(const std::filesystem::path& file, std::string_view content,
                             std::optional<mode_t> mode) {
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();

  struct stat old {};
  const bool had_old = ::stat(file.c_str(), &old) == 0;
  const mode_t new_mode = mode ? *mode : (had_old ? (old.st_mode & 07777) : 0644);

  int fd = ::mkstemp(temp.data());
  if (fd < 0) fail("cannot create a temporary file beside", file);
  auto abandon = [&](const std::string& what) {
    int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    fail(what, file);
  };
  if (::fchmod(fd, new_mode) != 0) abandon("cannot set the mode of");
  if (!mode && had_old) {
    // Keeping the owner needs rights the service may lack; the mode is kept regardless.
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("cannot flush");
  if (::close(fd) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot close", file);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    fail("cannot replace", file);
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace quillon
