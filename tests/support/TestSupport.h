#pragma once
// Helpers shared by the tests: temporary folders and free loopback ports.
#include <filesystem>
#include <string>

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

}  // namespace quillon::test
