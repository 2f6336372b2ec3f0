#pragma once
// Helpers shared by the tests: temporary folders, free loopback ports, files
// and waiting.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/Eventually.h"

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
// A TCP socket bound to a port of 127.0.0.1 that the kernel picks, not yet
// listening (a connection to it is refused until it listens); its port goes
// to `port`.
int bind_loopback(int& port);

// The kernel's id of the calling thread; whether that thread of this process
// sleeps in a blocking call (a read, a poll, a wait) right now.
int current_thread_id();
bool thread_is_blocked(int thread_id);

// A label as a test name, which may hold only letters, digits and '_'.
std::string case_name(std::string_view label);

// Whole file as bytes / write bytes to a file.
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

// Waits until `file` holds `text`, up to `limit`. Log lines below warning
// reach their file within the logger's flush interval, not at once.
bool wait_for_file_text(const std::filesystem::path& file, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quillon::test
