#pragma once
// Starting the downloaded updater with administrator rights. The updater is
// opened once; its digest is taken from that descriptor, and the program that
// runs is that same open file (fexecve when the service runs as root), so
// nothing can swap it between the check and the start.
#include <filesystem>
#include <string>
#include <vector>

namespace quillon {

struct LaunchSettings {
  std::string system = "linux";
  // Root needs no elevation tool: the checked descriptor is executed itself.
  bool as_root = false;
  // Absolute folders searched for "sudo" and "pkexec".
  std::vector<std::filesystem::path> search_path;
  // Receives the updater's output when it is started through sudo.
  std::filesystem::path update_log;
};

// The process's settings: its effective user and the absolute entries of PATH.
LaunchSettings process_launch_settings(std::string system, std::filesystem::path update_log);

// An updater file held open after its digest was found equal to the expected one.
class CheckedUpdater {
 public:
  // Throws "Error checking checksum" when the digest differs; a missing file,
  // a link or a file that is not regular fails with its own reason.
  CheckedUpdater(const std::filesystem::path& file, const std::string& expected_sha256);
  ~CheckedUpdater();
  CheckedUpdater(const CheckedUpdater&) = delete;
  CheckedUpdater& operator=(const CheckedUpdater&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// `cmd` is the updater's path, then the installation target. Starts it
// detached and does not wait; throws when nothing could be started.
void run_as_admin_subprocess(const CheckedUpdater& updater, const std::vector<std::string>& cmd,
                             const LaunchSettings& settings);

}  // namespace quillon
