#pragma once
// One process per program path: an exclusive record lock on a file in the
// temporary folder, held until the process ends. The lock belongs to the
// open file, so a file left by a killed run never blocks the next start.
#include <filesystem>
#include <functional>
#include <string>

namespace quillon {

class SingleInstanceLock {
 public:
  enum class Result { Acquired, HeldByOther, Failed };

  explicit SingleInstanceLock(std::filesystem::path lock_file) : path_(std::move(lock_file)) {}
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Opens (never truncating, never following a symbolic link, mode 0600)
  // and locks without waiting. On Failed, `error` says why.
  Result acquire();
  // Deletes the file and lets the lock go.
  void release();
  const std::filesystem::path& path() const { return path_; }
  const std::string& error() const { return error_; }

  // The first usable of TMPDIR, TEMP, TMP, /tmp, /var/tmp, /usr/tmp, the working folder.
  static std::filesystem::path temp_folder(const std::function<std::string(const std::string&)>& environment);
  // /usr/local/bin/gateway -> <temp>/-usr-local-bin-gateway-.lock
  static std::filesystem::path lock_file_for(const std::string& start_path, const std::filesystem::path& temp);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace quillon
