/*
 * Rolls a log file over by its compressed size. The check flushes an open stream, compresses the
 * whole file in memory and compares the result with the limit; the rollover closes the stream,
 * writes the compressed copy to the first backup path and reopens. Both go through gzip(), but the
 * check passes no header name, so a backup comes out slightly larger than the size measured.
 */
#include "core/CompressedRotatingFileHandler.h"

#include <zlib.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/AtomicFile.h"

namespace quillon {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

std::string CompressedRotatingFileHandler::gzip(const std::string& data, const std::string& header_name) {
  z_stream zs{};
  // Window bits of 15 + 16 ask zlib for its largest window and a gzip wrapper; deflateSetHeader is
  // refused without that wrapper.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  gz_header header{};
  // zlib keeps pointers to header and to this text and reads them while deflating, so both must
  // live until the loop ends.
  std::string name = header_name;
  if (!name.empty()) {
    header.name = reinterpret_cast<Bytef*>(name.data());
    header.time = static_cast<uLong>(std::time(nullptr));
    header.os = 3;  // Unix
    deflateSetHeader(&zs, &header);
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // Each pass drains up to 16384 bytes, so 40000 bytes of output take three passes: 16384, 16384
  // and 7232.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("deflate failed");
    }
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

bool CompressedRotatingFileHandler::should_rollover(std::size_t) {
  if (max_bytes() <= 0) return false;
  if (is_open() && std::fflush(stream()) != 0) throw std::runtime_error("cannot flush " + file().string());
  std::error_code ec;
  if (!fs::exists(file(), ec)) return false;
  try {
    return static_cast<std::int64_t>(gzip(read_whole(file())).size()) >= max_bytes();
  } catch (...) {
    // A file that cannot be read or compressed counts as below the limit.
    return false;
  }
}

void CompressedRotatingFileHandler::do_rollover() {
  close_stream();
  if (backup_count() > 0) {
    fs::path first = shift_backups(".gz");
    if (fs::exists(file())) {
      const std::string content = read_whole(file());
      std::string header_name = first.filename().string();
      header_name.resize(header_name.size() - 3);  // without ".gz"
      std::ofstream out(first, std::ios::binary | std::ios::trunc);
      std::string packed = gzip(content, header_name);
      out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
      // Closing flushes the last bytes, so a full disk shows in the stream state before the live
      // file is removed.
      out.close();
      if (!out) throw std::runtime_error("cannot write " + first.string());
      // The live file goes only once its copy is complete.
      fs::remove(file());
    }
  }
  open_stream();
}

}  // namespace quillon
