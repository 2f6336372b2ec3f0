#pragma once
// The one ZIP writer: an archive written as a stream of chunks while each
// entry's data is still arriving, CRC-32 and sizes in a data descriptor after
// the data, the central directory at close. Holds no file data. Two styles:
// stored entries with 32-bit fields (streamed downloads; an entry whose size
// or offset would pass 4 GiB is refused before any byte of it is sent), or
// deflated entries with ZIP64 fields throughout, so any size fits.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

// An entry's time in the format's own fields (local time, two-second steps).
struct ZipTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};
// The modification time of `file` (now when it cannot be read), no earlier than 1980.
ZipTime zip_time_of(const std::filesystem::path& file);

class StreamingZipWriter {
 public:
  using Sink = std::function<void(std::string chunk)>;
  enum class Style { Stored, DeflatedZip64 };
  // Flags: bit 3 (sizes in a data descriptor) and bit 11 (UTF-8 names).
  static constexpr std::uint16_t kFlags = 0x0808;

  explicit StreamingZipWriter(Sink fp, Style style = Style::Stored);
  ~StreamingZipWriter();
  StreamingZipWriter(const StreamingZipWriter&) = delete;
  StreamingZipWriter& operator=(const StreamingZipWriter&) = delete;

  // Opens an entry. `expectedSize`, when known, is checked against the
  // 4 GiB limits now. Throws std::invalid_argument for a name that is not
  // UTF-8 or not a relative path of plain names ("DIR/NAME.EXT"),
  // ZipLimitError past a limit; nothing is sent then.
  void start_file(const std::string& filename, std::optional<std::uint64_t> expectedSize = std::nullopt,
                  ZipTime time = {});
  // Throws std::logic_error without an open entry, ZipLimitError when the
  // entry would pass 4 GiB; nothing is sent then.
  void write_chunk(const std::string& data);
  void end_file();
  void close();
  // One entry with the bytes of `source`, read in chunks and dated with its
  // modification time. Throws std::runtime_error when it cannot be read.
  // With `expectedSize`, the limits are checked with it before any byte is
  // sent and exactly that many bytes are read: a file cut short throws
  // (std::runtime_error) after the bytes it had, and the entry stays open.
  void add_file(const std::filesystem::path& source, const std::string& filename,
                std::optional<std::uint64_t> expectedSize = std::nullopt);

  // The length of a stored-style archive of entries with these name lengths
  // and data sizes, known before the first byte; ZipLimitError when such an
  // archive would not fit the format.
  struct PlannedEntry {
    std::string filename;
    std::uint64_t size = 0;
  };
  static std::uint64_t stored_archive_size(const std::vector<PlannedEntry>& entries);

  std::uint64_t offset() const { return offset_; }
  std::size_t entries() const { return files_.size(); }

 private:
  struct Entry {
    std::string filename;
    ZipTime time;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t header_offset = 0;
  };
  struct Deflater;
  void _write(std::string data);
  void deflate_into(const std::string& data, bool finish);
  bool zip64() const { return style_ == Style::DeflatedZip64; }

  Sink fp_;
  Style style_;
  std::vector<Entry> files_;
  std::uint64_t offset_ = 0;
  std::optional<Entry> current_;
  std::unique_ptr<Deflater> deflater_;  // the open entry's compressor (deflated style)
};

}  // namespace quillon
