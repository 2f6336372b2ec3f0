#pragma once
// A ZIP file written entry by entry straight from files on disk: each file
// is deflated in chunks (never whole in memory), with ZIP64 records where a
// size, an offset or the entry count needs them.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillon {

class ZipWriter {
 public:
  // Creates (replaces) `file`; throws std::runtime_error when it cannot.
  explicit ZipWriter(const std::filesystem::path& file);
  // Adds `source` under `entryName` ("/" between folders), dated with its
  // modification time. Throws on a read or write failure.
  void add_file(const std::filesystem::path& source, const std::string& entryName);
  // Writes the central directory; throws on failure.
  void close();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
  };
  void write(const void* data, std::size_t n);
  std::ofstream out_;
  std::filesystem::path file_;
  std::vector<Entry> entries_;
  bool closed_ = false;
};

}  // namespace quillon
