/*
 * Builds a ZIP in one forward pass, so nothing already written is patched later. Each add_file
 * call writes a local header, the deflated data and a descriptor, then keeps an Entry with the
 * sizes, CRC and offset it found. close turns those entries into the central directory and end
 * records, so it must come last; without it the file has no directory. Failures are thrown as
 * std::runtime_error.
 */
#include "web/ZipWriter.h"

#include <zlib.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kChunk = 64 * 1024;

// The put helpers append the low byte first, as ZIP requires, whatever the host's byte order:
// 0x0102 becomes 02 01.
void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// A value too large for its 32-bit field becomes all ones, which sends readers to the ZIP64
// record; 1000 stays 1000, 5 GiB becomes 0xFFFFFFFF.
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// Packs local time into the two DOS words, with seconds halved to fit five bits: 13:45:30 gives
// 13<<11 | 45<<5 | 15 = 0x6DAF. If the modification time can't be read, the current time is used.
void dos_time(const fs::path& file, std::uint16_t& time, std::uint16_t& date) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  std::time_t t = ec ? std::time(nullptr)
                     : std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(written));
  std::tm tm{};
  localtime_r(&t, &tm);
  // DOS dates count years from 1980, so anything earlier becomes 1 January 1980, midnight.
  if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

}  // namespace

ZipWriter::ZipWriter(const fs::path& file) : out_(file, std::ios::binary | std::ios::trunc), file_(file) {
  if (!out_) throw std::runtime_error("cannot create " + file.string());
}

void ZipWriter::write(const void* data, std::size_t n) {
  out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  if (!out_) throw std::runtime_error("cannot write " + file_.string());
}

void ZipWriter::add_file(const fs::path& source, const std::string& entryName) {
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  Entry entry;
  entry.name = entryName;
  // Taken before the header is written, because the central directory must point at the local
  // header's first byte.
  entry.offset = static_cast<std::uint64_t>(out_.tellp());
  dos_time(source, entry.dosTime, entry.dosDate);
  // Sizes go into the data descriptor after the data; the local header
  // always carries a ZIP64 field so any size fits.
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 45);
  put16(header, 0x0808);  // sizes follow the data; UTF-8 name
  put16(header, 8);
  put16(header, entry.dosTime);
  put16(header, entry.dosDate);
  put32(header, 0);
  put32(header, kMax32);
  put32(header, kMax32);
  put16(header, static_cast<std::uint16_t>(entryName.size()));
  // Length of the extra field below: a 4-byte tag and length, plus two 8-byte sizes.
  put16(header, 20);
  header += entryName;
  put16(header, 0x0001);
  put16(header, 16);
  put64(header, 0);
  put64(header, 0);
  write(header.data(), header.size());

  z_stream z{};
  // Negative window bits give raw deflate without zlib's own header and trailer, which is the form
  // ZIP stores.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflate init failed");
  }
  std::vector<unsigned char> input(kChunk), output(kChunk);
  uLong crc = crc32(0L, Z_NULL, 0);
  try {
    int flush = Z_NO_FLUSH;
    do {
      in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
      const auto got = static_cast<uInt>(in.gcount());
      // Checked before eof, so a failed read can't pass for the end of the file and yield a
      // shortened entry.
      if (in.bad()) throw std::runtime_error("cannot read " + source.string());
      // A file of exactly 64 KiB fills the first read without reaching eof; the second read gets 0
      // bytes and finishes the stream. An empty file finishes on its first pass.
      flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
      crc = crc32(crc, input.data(), got);
      entry.size += got;
      z.next_in = input.data();
      z.avail_in = got;
      do {
        z.next_out = output.data();
        z.avail_out = static_cast<uInt>(output.size());
        if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        const std::size_t produced = output.size() - z.avail_out;
        write(output.data(), produced);
        entry.compressed += produced;
      } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
  } catch (...) {
    deflateEnd(&z);
    throw;
  }
  deflateEnd(&z);
  entry.crc = static_cast<std::uint32_t>(crc);
  std::string descriptor;
  put32(descriptor, 0x08074b50);
  put32(descriptor, entry.crc);
  put64(descriptor, entry.compressed);
  put64(descriptor, entry.size);
  write(descriptor.data(), descriptor.size());
  // Reached only once the descriptor is written, so an entry that threw midway is never listed in
  // the directory.
  entries_.push_back(std::move(entry));
}

void ZipWriter::close() {
  // Makes a repeated call harmless after success; closed_ is set only at the very end.
  if (closed_) return;
  const std::uint64_t directoryStart = static_cast<std::uint64_t>(out_.tellp());
  for (const Entry& e : entries_) {
    // These three values must keep this order, since readers match them to the all-ones size,
    // compressed size and offset fields in the record.
    std::string extra;
    put16(extra, 0x0001);
    put16(extra, 24);
    put64(extra, e.size);
    put64(extra, e.compressed);
    put64(extra, e.offset);
    std::string record;
    put32(record, 0x02014b50);
    put16(record, 0x031E);  // made by Unix, version 3.0
    put16(record, 45);
    put16(record, 0x0808);
    put16(record, 8);
    put16(record, e.dosTime);
    put16(record, e.dosDate);
    put32(record, e.crc);
    put32(record, kMax32);
    put32(record, kMax32);
    put16(record, static_cast<std::uint16_t>(e.name.size()));
    put16(record, static_cast<std::uint16_t>(extra.size()));
    put16(record, 0);
    put16(record, 0);
    put16(record, 0);
    // The Unix file mode, a regular file with rw-r--r--, sits in the upper 16 bits.
    put32(record, 0100644u << 16);
    put32(record, kMax32);
    record += e.name;
    record += extra;
    write(record.data(), record.size());
  }
  const std::uint64_t directoryEnd = static_cast<std::uint64_t>(out_.tellp());
  const std::uint64_t directorySize = directoryEnd - directoryStart;
  std::string tail;
  put32(tail, 0x06064b50);  // ZIP64 end of central directory
  // Counts the bytes after this field: 2+2+4+4 and four 8-byte values make 44.
  put64(tail, 44);
  put16(tail, 45);
  put16(tail, 45);
  put32(tail, 0);
  put32(tail, 0);
  put64(tail, entries_.size());
  put64(tail, entries_.size());
  put64(tail, directorySize);
  put64(tail, directoryStart);
  put32(tail, 0x07064b50);  // its locator
  put32(tail, 0);
  // The ZIP64 end record starts right where the directory ends, so this is its offset.
  put64(tail, directoryEnd);
  put32(tail, 1);
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, entries_.size() >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(entries_.size()));
  put16(tail, entries_.size() >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(entries_.size()));
  put32(tail, clamp32(directorySize));
  put32(tail, clamp32(directoryStart));
  put16(tail, 0);
  write(tail.data(), tail.size());
  out_.flush();
  if (!out_) throw std::runtime_error("cannot write " + file_.string());
  out_.close();
  closed_ = true;
}

}  // namespace quillon
