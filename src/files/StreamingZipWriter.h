#pragma once
// Writes a ZIP archive as a stream of chunks while each entry's data is still
// arriving: stored entries, CRC-32 and sizes in a data descriptor after the
// data, the central directory at close. Holds no file data. No ZIP64: an
// entry whose size or offset would pass 4 GiB is refused before any byte of
// it is sent.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {

inline constexpr std::uint32_t LOCAL_FILE_HEADER_SIG = 0x04034B50;
inline constexpr std::uint32_t DATA_DESCRIPTOR_SIG = 0x08074B50;
inline constexpr std::uint32_t CENTRAL_DIR_SIG = 0x02014B50;
inline constexpr std::uint32_t END_CENTRAL_DIR_SIG = 0x06054B50;

// A value that does not fit the format's fields.
class ZipLimitError : public std::runtime_error {
 public:
  explicit ZipLimitError(const std::string& what) : std::runtime_error(what) {}
};

class StreamingZipWriter {
 public:
  using Sink = std::function<void(std::string chunk)>;
  // Flags: bit 3 (sizes in a data descriptor) and bit 11 (UTF-8 names).
  static constexpr std::uint16_t kFlags = 0x0808;

  explicit StreamingZipWriter(Sink fp);

  // Opens an entry. `expectedSize`, when known, is checked against the
  // 4 GiB limits now. Throws std::invalid_argument for a name that is not
  // UTF-8 or not a relative path of plain names ("DIR/NAME.EXT"),
  // ZipLimitError past a limit; nothing is sent then.
  void start_file(const std::string& filename, std::optional<std::uint64_t> expectedSize = std::nullopt);
  // Throws std::logic_error without an open entry, ZipLimitError when the
  // entry would pass 4 GiB; nothing is sent then.
  void write_chunk(const std::string& data);
  void end_file();
  void close();

  std::uint64_t offset() const { return offset_; }
  std::size_t entries() const { return files_.size(); }

 private:
  struct Entry {
    std::string filename;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;
  };
  void _write(std::string data);

  Sink fp_;
  std::vector<Entry> files_;
  std::uint64_t offset_ = 0;
  std::optional<Entry> current_;
};

}  // namespace quillon
