#include "files/StreamingZipWriter.h"

#include <zlib.h>

#include "host/UnicodeText.h"

namespace quillon {

namespace {

constexpr std::uint64_t kLimit32 = 0xFFFFFFFFull;
constexpr std::size_t kLocalHeader = 30, kDescriptor = 16, kCentralHeader = 46, kEndRecord = 22;

void put16(std::string& s, std::uint64_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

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

StreamingZipWriter::StreamingZipWriter(Sink fp) : fp_(std::move(fp)) {}

void StreamingZipWriter::_write(std::string data) {
  const auto n = data.size();
  fp_(std::move(data));
  offset_ += n;
}

void StreamingZipWriter::start_file(const std::string& filename, std::optional<std::uint64_t> expectedSize) {
  if (!unicode::is_valid_utf8(filename)) throw std::invalid_argument("ZIP entry name is not UTF-8");
  if (!safe_entry_name(filename)) throw std::invalid_argument("ZIP entry name is not a relative path of plain names");
  if (filename.size() > 0xFFFF) throw ZipLimitError("ZIP entry name longer than 65535 bytes");
  if (files_.size() >= 0xFFFF) throw ZipLimitError("ZIP archive cannot hold more than 65535 entries");
  if (offset_ > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB");
  if (expectedSize) {
    if (*expectedSize > kLimit32) throw ZipLimitError("ZIP entry " + filename + " would pass 4 GiB");
    const std::uint64_t end = offset_ + kLocalHeader + filename.size() + *expectedSize + kDescriptor;
    if (end > kLimit32) throw ZipLimitError("ZIP archive would pass 4 GiB with " + filename);
  }
  Entry entry;
  entry.filename = filename;
  entry.header_offset = offset_;
  current_ = entry;
  std::string header;
  put32(header, LOCAL_FILE_HEADER_SIG);
  put16(header, 20);
  put16(header, kFlags);
  put16(header, 0);  // stored
  put16(header, 0);  // time
  put16(header, 0);  // date
  put32(header, 0);
  put32(header, 0);
  put32(header, 0);
  put16(header, filename.size());
  put16(header, 0);
  _write(std::move(header));
  _write(filename);
}

void StreamingZipWriter::write_chunk(const std::string& data) {
  if (!current_) throw std::logic_error("no open ZIP entry");
  if (current_->compressed_size + data.size() > kLimit32)
    throw ZipLimitError("ZIP entry " + current_->filename + " would pass 4 GiB");
  current_->crc = static_cast<std::uint32_t>(
      crc32(current_->crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  current_->compressed_size += data.size();
  current_->uncompressed_size += data.size();
  _write(data);
}

void StreamingZipWriter::end_file() {
  if (!current_) throw std::logic_error("no open ZIP entry");
  std::string descriptor;
  put32(descriptor, DATA_DESCRIPTOR_SIG);
  put32(descriptor, current_->crc);
  put32(descriptor, current_->compressed_size);
  put32(descriptor, current_->uncompressed_size);
  _write(std::move(descriptor));
  files_.push_back(std::move(*current_));
  current_.reset();
}

void StreamingZipWriter::close() {
  const std::uint64_t start = offset_;
  if (start > kLimit32) throw ZipLimitError("ZIP central directory would start past 4 GiB");
  for (const auto& e : files_) {
    if (e.header_offset > kLimit32) throw ZipLimitError("ZIP entry offset past 4 GiB");
    std::string header;
    put32(header, CENTRAL_DIR_SIG);
    put16(header, 20);
    put16(header, 20);
    put16(header, kFlags);
    put16(header, 0);
    put16(header, 0);
    put16(header, 0);
    put32(header, e.crc);
    put32(header, e.compressed_size);
    put32(header, e.uncompressed_size);
    put16(header, e.filename.size());
    put16(header, 0);
    put16(header, 0);
    put16(header, 0);
    put16(header, 0);
    put32(header, 0);
    put32(header, e.header_offset);
    _write(std::move(header));
    _write(e.filename);
  }
  const std::uint64_t size = offset_ - start;
  if (size > kLimit32) throw ZipLimitError("ZIP central directory larger than 4 GiB");
  std::string end;
  put32(end, END_CENTRAL_DIR_SIG);
  put16(end, 0);
  put16(end, 0);
  put16(end, files_.size());
  put16(end, files_.size());
  put32(end, size);
  put32(end, start);
  put16(end, 0);
  _write(std::move(end));
}

}  // namespace quillon
