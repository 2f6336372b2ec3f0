#pragma once
// The directory of a ZIP archive file, read and checked before anything is
// unpacked: the end record (ZIP64 records included), then every member's
// name, kind, method, sizes, mode and where its packed bytes lie. Each member
// is bounded by what it claims: the member count, each declared size and the
// sum of them against the limits, every offset inside the file. A refusal
// throws std::runtime_error with the reason.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon {

struct ZipLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;
  // The sum of the members' declared sizes.
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  // Left free on the disk after the members are written.
  std::uint64_t keep_free_bytes = std::uint64_t{64} << 20;
};

// The archive file, read by position in bounded pieces.
class ZipArchiveFile {
 public:
  explicit ZipArchiveFile(const std::filesystem::path& path);
  ~ZipArchiveFile();
  ZipArchiveFile(const ZipArchiveFile&) = delete;
  ZipArchiveFile& operator=(const ZipArchiveFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Throws "the archive is truncated" for bytes past its end.
  void read(std::uint64_t at, char* into, std::size_t n) const;
  std::string read(std::uint64_t at, std::size_t n) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct ZipMember {
  std::string name;
  std::vector<std::string> parts;  // the path's components
  bool folder = false;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t size = 0;
  std::uint64_t data = 0;  // offset of the packed bytes
  // The permission bits to give it: those the archive carries (without
  // set-user-ID, set-group-ID, sticky, or write for group and others), else
  // 0644 (0755 for a folder); a folder always keeps rwx for its owner.
  std::uint32_t mode = 0644;
};

// Every member in the directory's order, or a refusal naming the first fault.
std::vector<ZipMember> read_zip_directory(const ZipArchiveFile& zip, const ZipLimits& limits);

[[noreturn]] void refuse_member(const std::string& name, const std::string& why);

}  // namespace quillon
