#include "files/StreamingZipWriter.h"

#include <zlib.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include "core/Utf8.h"
#include "files/DiskFileParts.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kLimit32 = 0xFFFFFFFFull;
constexpr std::size_t kLocalHeader = 30, kDescriptor = 16;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint16_t kZip64Version = 45;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;

void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t clamp32(std::uint64_t v) { return v >= kLimit32 ? kLimit32 : v; }
std::uint64_t clamp16(std::uint64_t v) { return v >= 0xFFFF ? 0xFFFF : v; }

// "DIR/NAME.EXT": every component non-empty, not "." or "..", no backslash
// or control character, so no reader extracts outside its folder.
bool safe_entry_name(const std::string& name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('/', start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part)
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace

ZipTime zip_time_of(const fs::path& file) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  std::time_t t =
      ec ? std::time(nullptr) : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  return {static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

struct StreamingZipWriter::Deflater {
  z_stream z{};
  Deflater() {
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflate init failed");
    }
  }
  ~Deflater() { deflateEnd(&z); }
};

StreamingZipWriter::StreamingZipWriter(Sink fp, Style style) : fp_(std::move(fp)), style_(style) {}

StreamingZipWriter::~StreamingZipWriter() = default;

void StreamingZipWriter::_write(std::string data) {
  const auto n = data.size();
  fp_(std::move(data));
  offset_ += n;
}

void StreamingZipWriter::start_file(const std::string& filename, std::optional<std::uint64_t> expectedSize,
                                    ZipTime time) {
  if (!is_valid_utf8(filename)) throw std::invalid_argument("ZIP entry name is not UTF-8");
  if (!safe_entry_name(filename)) throw std::invalid_argument("ZIP entry name is not a relative path of plain names");
  if (filename.size() > 0xFFFF) throw ZipLimitError("ZIP entry name longer than 65535 bytes");
  if (!zip64()) {
    if (files_.size() >= 0xFFFF) throw ZipLimitError("ZIP archive cannot hold more than 65535 entries");
    if (offset_ > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB");
    if (expectedSize) {
      if (*expectedSize > kLimit32) throw ZipLimitError("ZIP entry " + filename + " would pass 4 GiB");
      const std::uint64_t end = offset_ + kLocalHeader + filename.size() + *expectedSize + kDescriptor;
      if (end > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB with " + filename);
    }
  }
  if (zip64()) deflater_ = std::make_unique<Deflater>();
  Entry entry;
  entry.filename = filename;
  entry.time = time;
  entry.header_offset = offset_;
  current_ = entry;
  std::string header;
  put32(header, LOCAL_FILE_HEADER_SIG);
  put16(header, zip64() ? kZip64Version : 20);
  put16(header, kFlags);
  put16(header, zip64() ? Z_DEFLATED : 0);
  put16(header, time.time);
  put16(header, time.date);
  put32(header, 0);
  // Sizes follow in the descriptor; a ZIP64 header says so in its extra field.
  put32(header, zip64() ? kLimit32 : 0);
  put32(header, zip64() ? kLimit32 : 0);
  put16(header, filename.size());
  put16(header, zip64() ? 20 : 0);
  _write(std::move(header));
  std::string name = filename;
  if (zip64()) {
    put16(name, kZip64ExtraTag);
    put16(name, 16);
    put64(name, 0);
    put64(name, 0);
  }
  _write(std::move(name));
}

void StreamingZipWriter::deflate_into(const std::string& data, bool finish) {
  z_stream& z = deflater_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out(kChunk, '\0');
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    const std::size_t produced = out.size() - z.avail_out;
    current_->compressed_size += produced;
    if (produced > 0) _write(out.substr(0, produced));
  } while (z.avail_out == 0);
}

void StreamingZipWriter::write_chunk(const std::string& data) {
  if (!current_) throw std::logic_error("no open ZIP entry");
  if (!zip64() && current_->compressed_size + data.size() > kLimit32)
    throw ZipLimitError("ZIP entry " + current_->filename + " would pass 4 GiB");
  current_->crc = static_cast<std::uint32_t>(
      crc32(current_->crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  current_->uncompressed_size += data.size();
  if (zip64()) {
    deflate_into(data, false);
  } else {
    current_->compressed_size += data.size();
    _write(data);
  }
}

void StreamingZipWriter::end_file() {
  if (!current_) throw std::logic_error("no open ZIP entry");
  if (zip64()) {
    deflate_into({}, true);
    deflater_.reset();
  }
  std::string descriptor;
  put32(descriptor, DATA_DESCRIPTOR_SIG);
  put32(descriptor, current_->crc);
  if (zip64()) {
    put64(descriptor, current_->compressed_size);
    put64(descriptor, current_->uncompressed_size);
  } else {
    put32(descriptor, current_->compressed_size);
    put32(descriptor, current_->uncompressed_size);
  }
  _write(std::move(descriptor));
  files_.push_back(std::move(*current_));
  current_.reset();
}

void StreamingZipWriter::add_file(const fs::path& source, const std::string& filename,
                                  std::optional<std::uint64_t> expectedSize) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  start_file(filename, expectedSize, zip_time_of(source));
  if (expectedSize) {
    in.close();
    read_disk_file_parts(source, *expectedSize, [this](std::string part) { write_chunk(part); }, kChunk);
    end_file();
    return;
  }
  std::string chunk(kChunk, '\0');
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) throw std::runtime_error("cannot read " + source.string());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) write_chunk(chunk.substr(0, got));
    if (in.eof()) break;
  }
  end_file();
}

std::uint64_t StreamingZipWriter::stored_archive_size(const std::vector<PlannedEntry>& entries) {
  if (entries.size() >= 0xFFFF) throw ZipLimitError("ZIP archive cannot hold more than 65535 entries");
  // Per entry: local header, name, data, descriptor; central header, name.
  std::uint64_t offset = 0;
  std::uint64_t directory = 0;
  for (const auto& e : entries) {
    if (e.size > kLimit32) throw ZipLimitError("ZIP entry " + e.filename + " would pass 4 GiB");
    if (offset > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB");
    offset += kLocalHeader + e.filename.size() + e.size + kDescriptor;
    if (offset > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB with " + e.filename);
    directory += 46 + e.filename.size();
  }
  if (offset > kLimit32) throw ZipLimitError("ZIP central directory would start past 4 GiB");
  return offset + directory + 22;
}

void StreamingZipWriter::close() {
  const std::uint64_t start = offset_;
  if (!zip64() && start > kLimit32) throw ZipLimitError("ZIP central directory would start past 4 GiB");
  for (const auto& e : files_) {
    if (!zip64() && e.header_offset > kLimit32) throw ZipLimitError("ZIP entry offset past 4 GiB");
    std::string header;
    put32(header, CENTRAL_DIR_SIG);
    put16(header, zip64() ? 0x031E : 20);  // ZIP64: made by Unix, version 3.0
    put16(header, zip64() ? kZip64Version : 20);
    put16(header, kFlags);
    put16(header, zip64() ? Z_DEFLATED : 0);
    put16(header, e.time.time);
    put16(header, e.time.date);
    put32(header, e.crc);
    put32(header, zip64() ? kLimit32 : e.compressed_size);
    put32(header, zip64() ? kLimit32 : e.uncompressed_size);
    put16(header, e.filename.size());
    put16(header, zip64() ? 28 : 0);
    put16(header, 0);
    put16(header, 0);
    put16(header, 0);
    put32(header, zip64() ? 0100644u << 16 : 0);  // a plain file, rw-r--r--
    put32(header, zip64() ? kLimit32 : e.header_offset);
    _write(std::move(header));
    std::string name = e.filename;
    if (zip64()) {
      put16(name, kZip64ExtraTag);
      put16(name, 24);
      put64(name, e.uncompressed_size);
      put64(name, e.compressed_size);
      put64(name, e.header_offset);
    }
    _write(std::move(name));
  }
  const std::uint64_t size = offset_ - start;
  if (!zip64() && size > kLimit32) throw ZipLimitError("ZIP central directory larger than 4 GiB");
  std::string end;
  if (zip64()) {
    const std::uint64_t directoryEnd = offset_;
    put32(end, 0x06064b50);  // ZIP64 end of central directory
    put64(end, 44);
    put16(end, kZip64Version);
    put16(end, kZip64Version);
    put32(end, 0);
    put32(end, 0);
    put64(end, files_.size());
    put64(end, files_.size());
    put64(end, size);
    put64(end, start);
    put32(end, 0x07064b50);  // its locator
    put32(end, 0);
    put64(end, directoryEnd);
    put32(end, 1);
  }
  put32(end, END_CENTRAL_DIR_SIG);
  put16(end, 0);
  put16(end, 0);
  put16(end, clamp16(files_.size()));
  put16(end, clamp16(files_.size()));
  put32(end, clamp32(size));
  put32(end, clamp32(start));
  put16(end, 0);
  _write(std::move(end));
}

}  // namespace quillon
