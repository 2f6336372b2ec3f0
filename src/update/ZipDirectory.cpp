#include "update/ZipDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnixHost = 3;
// A 32-bit (16-bit) field at its largest: the true value is in the ZIP64 records.
constexpr std::uint32_t kInZip64 = 0xffffffff;
constexpr std::uint16_t kInZip64Short = 0xffff;
// The end record lies in the last 22 bytes plus a comment of at most 65535.
constexpr std::size_t kEndSearchBytes = kEndRecordBytes + 0xffff;
// The directory is read whole; an update archive's is a few KiB.
constexpr std::uint64_t kMaxDirectoryBytes = 16 << 20;
// Names stay well inside PATH_MAX under the update folder's parent, so the
// folder can always be removed again.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxNameDepth = 32;
// Deflate cannot expand data by more than about 1032 to 1; a declared size
// past that is a lie that would only cost time to find out.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
// What a member's mode may give: no set-user-ID, set-group-ID or sticky
// bit, and no write for group or others (the updater installs as root).
constexpr std::uint32_t kKeptPermissions = 0755;

[[noreturn]] void fail_io(const std::string& what) {
  throw std::runtime_error(what + ": " + std::generic_category().message(errno));
}

[[noreturn]] void damaged() { throw std::runtime_error("the archive's directory is damaged"); }

// Little-endian fields of a piece read from the archive.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::uint64_t u64(std::size_t at) const {
    return static_cast<std::uint64_t>(u32(at)) | static_cast<std::uint64_t>(u32(at + 4)) << 32;
  }
  std::string_view span(std::size_t at, std::size_t n) const {
    need(at, n);
    return bytes_.substr(at, n);
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  void need(std::size_t at, std::size_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) damaged();
  }
  std::string_view bytes_;
};

std::vector<std::string> checked_parts(const std::string& name) {
  if (name.empty()) refuse_member(name, "empty name");
  if (name.size() > kMaxNameBytes) {
    refuse_member(name.substr(0, 64) + "...", "name longer than " + std::to_string(kMaxNameBytes) + " bytes");
  }
  if (name.find('\0') != std::string::npos) refuse_member(name, "NUL in the name");
  if (name[0] == '/') refuse_member(name, "absolute path");
  if (name.size() >= 2 && name[1] == ':') refuse_member(name, "drive letter");
  std::vector<std::string> parts;
  std::size_t from = 0;
  const std::size_t end = name.back() == '/' ? name.size() - 1 : name.size();
  while (from <= end) {
    std::size_t slash = name.find('/', from);
    if (slash == std::string::npos || slash > end) slash = end;
    std::string part = name.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") refuse_member(name, "path step \"" + part + "\"");
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '\\') refuse_member(name, "control character or backslash in the name");
    }
    parts.push_back(std::move(part));
    from = slash + 1;
  }
  if (parts.size() > kMaxNameDepth) {
    refuse_member(name, "more than " + std::to_string(kMaxNameDepth) + " folder levels");
  }
  return parts;
}

// Every path must stay one kind: "a" and then "a/b" (or the reverse) would
// need "a" to be a file and a folder at once.
class PathKinds {
 public:
  void add(const ZipMember& m) {
    std::string path;
    const std::size_t folders = m.folder ? m.parts.size() : m.parts.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      path += (i ? "/" : "") + m.parts[i];
      if (files_.count(path)) refuse_member(m.name, "\"" + path + "\" is also a file in the archive");
      folders_.insert(path);
    }
    if (m.folder) return;
    path += (path.empty() ? "" : "/") + m.parts.back();
    if (folders_.count(path)) refuse_member(m.name, "it is also a folder in the archive");
    files_.insert(path);
  }

 private:
  std::set<std::string> files_, folders_;
};

struct EndRecord {
  std::uint64_t count = 0;
  std::uint64_t directory_at = 0;
  std::uint64_t directory_bytes = 0;
  // The directory ends at or before this offset (the first end record).
  std::uint64_t directory_limit = 0;
};

// The ZIP64 end record that the locator just before the end record names,
// or none when there is no locator.
bool read_zip64_end(const ZipArchiveFile& zip, std::uint64_t end_at, EndRecord& end) {
  if (end_at < kZip64LocatorBytes) return false;
  const std::uint64_t locator_at = end_at - kZip64LocatorBytes;
  const std::string locator = zip.read(locator_at, kZip64LocatorBytes);
  const Fields l(locator);
  if (l.u32(0) != kZip64LocatorSignature) return false;
  const std::uint64_t record_at = l.u64(8);
  if (record_at > locator_at || kZip64EndBytes > locator_at - record_at) damaged();
  const std::string record = zip.read(record_at, kZip64EndBytes);
  const Fields r(record);
  if (r.u32(0) != kZip64EndSignature) damaged();
  end.count = r.u64(32);
  end.directory_bytes = r.u64(40);
  end.directory_at = r.u64(48);
  end.directory_limit = record_at;
  return true;
}

EndRecord read_end_record(const ZipArchiveFile& zip) {
  if (zip.size() < kEndRecordBytes) throw std::runtime_error("not a ZIP archive");
  const std::size_t tail_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(zip.size(), kEndSearchBytes));
  const std::uint64_t tail_at = zip.size() - tail_bytes;
  const std::string tail = zip.read(tail_at, tail_bytes);
  const Fields fields(tail);
  for (std::size_t at = tail_bytes - kEndRecordBytes + 1; at-- > 0;) {
    if (fields.u32(at) != kEndSignature) continue;
    EndRecord end;
    end.count = fields.u16(at + 10);
    end.directory_bytes = fields.u32(at + 12);
    end.directory_at = fields.u32(at + 16);
    end.directory_limit = tail_at + at;
    const bool needs_zip64 =
        end.count == kInZip64Short || end.directory_bytes == kInZip64 || end.directory_at == kInZip64;
    if (!read_zip64_end(zip, tail_at + at, end) && needs_zip64) damaged();
    if (end.directory_at > end.directory_limit || end.directory_bytes > end.directory_limit - end.directory_at) {
      damaged();
    }
    return end;
  }
  throw std::runtime_error("not a ZIP archive");
}

// The sizes and offset that a central header leaves to its ZIP64 extra
// field, read in their fixed order.
void read_zip64_fields(std::string_view extra, ZipMember& m, std::uint64_t& local) {
  const bool size = m.size == kInZip64, packed = m.packed == kInZip64, offset = local == kInZip64;
  if (!size && !packed && !offset) return;
  const Fields fields(extra);
  std::size_t at = 0;
  while (at + 4 <= fields.size()) {
    const std::uint16_t id = fields.u16(at);
    const std::uint16_t length = fields.u16(at + 2);
    const Fields body(fields.span(at + 4, length));
    at += 4 + std::size_t{length};
    if (id != kZip64ExtraId) continue;
    std::size_t next = 0;
    if (size) m.size = body.u64(next), next += 8;
    if (packed) m.packed = body.u64(next), next += 8;
    if (offset) local = body.u64(next);
    return;
  }
  refuse_member(m.name, "ZIP64 sizes missing");
}

std::uint32_t member_mode(bool unix_made, std::uint32_t unix_mode, bool folder) {
  if (!unix_made || unix_mode == 0) return folder ? 0755 : 0644;
  const std::uint32_t kept = unix_mode & kKeptPermissions;
  // Its owner must be able to fill it and, later, empty it.
  return folder ? kept | 0700 : kept;
}

}  // namespace

void refuse_member(const std::string& name, const std::string& why) {
  throw std::runtime_error("archive member \"" + name + "\" refused: " + why);
}

ZipArchiveFile::ZipArchiveFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) fail_io("cannot open the archive " + path.string());
  struct stat info{};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    errno = error;
    fail_io("cannot inspect the archive " + path.string());
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

ZipArchiveFile::~ZipArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ZipArchiveFile::read(std::uint64_t at, char* into, std::size_t n) const {
  if (at > size_ || n > size_ - at) throw std::runtime_error("the archive is truncated");
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, into + done, n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_io("cannot read the archive");
    if (got == 0) throw std::runtime_error("the archive is truncated");
    done += static_cast<std::size_t>(got);
  }
}

std::string ZipArchiveFile::read(std::uint64_t at, std::size_t n) const {
  std::string bytes(n, '\0');
  read(at, bytes.data(), n);
  return bytes;
}

std::vector<ZipMember> read_zip_directory(const ZipArchiveFile& zip, const ZipLimits& limits) {
  const EndRecord end = read_end_record(zip);
  if (end.count > limits.max_entries) {
    throw std::runtime_error("the archive has " + std::to_string(end.count) + " members, more than " +
                             std::to_string(limits.max_entries));
  }
  if (end.directory_bytes > kMaxDirectoryBytes) throw std::runtime_error("the archive's directory is too large");
  const std::string directory = zip.read(end.directory_at, static_cast<std::size_t>(end.directory_bytes));
  const Fields dir(directory);

  std::vector<ZipMember> members;
  PathKinds kinds;
  std::uint64_t total = 0;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.count; ++i) {
    if (dir.u32(at) != kCentralSignature) damaged();
    ZipMember m;
    const std::uint16_t made_by = dir.u16(at + 4);
    const std::uint16_t flags = dir.u16(at + 8);
    m.method = dir.u16(at + 10);
    m.crc = dir.u32(at + 16);
    m.packed = dir.u32(at + 20);
    m.size = dir.u32(at + 24);
    const std::size_t name_length = dir.u16(at + 28);
    const std::size_t extra_length = dir.u16(at + 30);
    const std::size_t comment_length = dir.u16(at + 32);
    const std::uint32_t external = dir.u32(at + 38);
    std::uint64_t local = dir.u32(at + 42);
    m.name = std::string(dir.span(at + kCentralHeaderBytes, name_length));
    const std::string_view extra = dir.span(at + kCentralHeaderBytes + name_length, extra_length);
    at += kCentralHeaderBytes + name_length + extra_length + comment_length;

    m.parts = checked_parts(m.name);
    read_zip64_fields(extra, m, local);
    const bool unix_made = (made_by >> 8) == kUnixHost;
    const std::uint32_t unix_mode = external >> 16;
    const std::uint32_t type = unix_made ? unix_mode & S_IFMT : 0;
    m.folder = m.name.back() == '/' || type == S_IFDIR;
    m.mode = member_mode(unix_made, unix_mode, m.folder);
    if (flags & 0x1) refuse_member(m.name, "encrypted");
    if (type == S_IFLNK) refuse_member(m.name, "symbolic link");
    // `zip` records data read from a pipe with the pipe's mode: it is a file.
    if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFIFO) {
      refuse_member(m.name, "device or socket");
    }
    if (m.method != 0 && m.method != 8) refuse_member(m.name, "compression method " + std::to_string(m.method));
    if (m.method == 0 && m.packed != m.size) refuse_member(m.name, "stored sizes differ");
    // The packed bytes lie before the directory.
    if (m.packed > end.directory_at) refuse_member(m.name, "packed bytes outside the archive");
    if (m.method == 8 && m.size > m.packed * kMaxDeflateRatio + 64) {
      refuse_member(m.name, "declared size cannot come from its packed size");
    }
    if (m.size > limits.max_entry_bytes) {
      refuse_member(m.name, "larger than " + std::to_string(limits.max_entry_bytes) + " bytes");
    }
    if (m.size > limits.max_total_bytes - total) {
      throw std::runtime_error("the archive's members claim more than " + std::to_string(limits.max_total_bytes) +
                               " bytes in all (the unpacking limit)");
    }
    total += m.size;
    kinds.add(m);

    if (local >= end.directory_at) refuse_member(m.name, "damaged local header");
    const std::string header = zip.read(local, kLocalHeaderBytes);
    const Fields local_fields(header);
    if (local_fields.u32(0) != kLocalSignature) refuse_member(m.name, "damaged local header");
    m.data = local + kLocalHeaderBytes + local_fields.u16(26) + local_fields.u16(28);
    if (m.data > end.directory_at || m.packed > end.directory_at - m.data) {
      refuse_member(m.name, "packed bytes outside the archive");
    }
    members.push_back(std::move(m));
  }
  return members;
}

}  // namespace quillon
