#include "update/UpdaterLaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "UserInterface/RequestSettings.h"
#include "core/FinishProgramManager.h"
#include "host/Sha256.h"

extern char** environ;

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot read the updater: ") + std::strerror(errno));
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::optional<fs::path> find_tool(const std::string& name, const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Only its owner (and root) may change what a path-started updater is.
void require_private(const fs::path& path, int fd) {
  struct stat file{};
  struct stat folder{};
  if (::fstat(fd, &file) != 0 || ::stat(path.parent_path().c_str(), &folder) != 0) {
    throw std::runtime_error(std::string("cannot inspect the updater: ") + std::strerror(errno));
  }
  const uid_t me = ::geteuid();
  for (const struct stat* s : {&file, &folder}) {
    if (s->st_uid != me || (s->st_mode & (S_IWGRP | S_IWOTH))) {
      throw std::runtime_error("the updater or its folder may be changed by another user: " + path.string());
    }
  }
}

struct Spawn {
  std::vector<std::string> argv;
  int exec_fd = -1;           // run this descriptor (fexecve), else argv[0] by path
  int output_fd = -1;         // standard output and error, else inherited
  bool new_session = false;
};

// Starts the program in a grandchild, so it is nobody's zombie, and learns
// through a close-on-exec pipe whether the exec itself succeeded.
void spawn_detached(const Spawn& spec) {
  std::vector<char*> args;
  for (const std::string& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    if (spec.new_session) ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (spec.output_fd >= 0) {
      ::dup2(spec.output_fd, STDOUT_FILENO);
      ::dup2(spec.output_fd, STDERR_FILENO);
    }
    int error = 0;
    if (spec.exec_fd >= 0) {
      // Without close-on-exec, so a script's interpreter can read it.
      const int program = ::dup(spec.exec_fd);
      ::fexecve(program, args.data(), environ);
    } else {
      ::execve(args[0], args.data(), environ);
    }
    error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("cannot start the updater");
  if (n == static_cast<ssize_t>(sizeof error)) {
    throw std::runtime_error("cannot start " + spec.argv[0] + ": " + std::strerror(error));
  }
}

// The same, its output written to `log_file`, which is emptied first.
void spawn_logged(Spawn spec, const fs::path& log_file) {
  spec.output_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (spec.output_fd < 0) throw std::runtime_error("cannot open " + log_file.string() + ": " + std::strerror(errno));
  try {
    spawn_detached(spec);
  } catch (...) {
    ::close(spec.output_fd);
    throw;
  }
  ::close(spec.output_fd);
}

}  // namespace

LaunchSettings process_launch_settings(std::string system, fs::path update_log) {
  LaunchSettings s;
  s.system = std::move(system);
  s.as_root = ::geteuid() == 0;
  s.update_log = std::move(update_log);
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    fs::path folder = list.substr(from, colon - from);
    if (folder.is_absolute()) s.search_path.push_back(folder);
    from = colon + 1;
  }
  return s;
}

CheckedUpdater::CheckedUpdater(const fs::path& file, const std::string& expected_sha256) : path_(file) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the updater " + file.string() + ": " + std::strerror(errno));
  try {
    struct stat info{};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      throw std::runtime_error("the updater is not a regular file: " + file.string());
    }
    if (sha256_hex(read_all(fd_)) != expected_sha256) throw std::runtime_error("Error checking checksum");
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

CheckedUpdater::~CheckedUpdater() {
  if (fd_ >= 0) ::close(fd_);
}

void run_as_admin_subprocess(const CheckedUpdater& updater, const std::vector<std::string>& cmd,
                             const LaunchSettings& settings) {
  request_logger().info("general", words_text(cmd));
  if (settings.system != "linux") throw std::runtime_error("Unsupported platform: " + settings.system);
  if (cmd.size() != 2) throw std::invalid_argument("the updater takes its path and the installation target");

  if (settings.as_root) {
    // Already root: the checked descriptor itself runs, output to the update log.
    spawn_logged(Spawn{cmd, updater.fd(), -1, true}, settings.update_log);
    return;
  }
  // An elevation tool starts it by path: only its owner may change that file.
  require_private(updater.path(), updater.fd());
  if (auto sudo = find_tool("sudo", settings.search_path)) {
    spawn_logged(Spawn{{sudo->string(), cmd[0], cmd[1]}, -1, -1, true}, settings.update_log);
    return;
  }
  if (auto pkexec = find_tool("pkexec", settings.search_path)) {
    spawn_detached(Spawn{{pkexec->string(), cmd[0], cmd[1]}, -1, -1, false});
    return;
  }
  throw std::runtime_error("No method to elevate privileges (need pkexec or sudo)");
}

}  // namespace quillon
