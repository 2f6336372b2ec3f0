#pragma once
// Helpers shared by the tests: temporary folders, free loopback ports, waiting on a condition.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quillon::test {

// A fresh folder under the system temp folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Whole file as bytes / write bytes to a file.
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

// Waits, checking `done` every 10 ms, up to `limit`; a bound on failure, not
// a measured time.
bool wait_for_condition(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The same with a longer safety net.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return wait_for_condition(ready, limit);
}

// Waits until `file` holds `text`, up to `limit`. Log lines below warning
// reach their file within the logger's flush interval, not at once.
bool wait_for_file_text(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillon::test
