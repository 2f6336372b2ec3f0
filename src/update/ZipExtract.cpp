#include "update/ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kLocalHeaderBytes = 30;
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
constexpr std::size_t kChunkBytes = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail_io(const std::string& what) {
  throw std::runtime_error(what + ": " + std::generic_category().message(errno));
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw std::runtime_error("archive member \"" + name + "\" refused: " + why);
}

// The archive file, read by position in bounded pieces.
class ArchiveFile {
 public:
  explicit ArchiveFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_.get() < 0) fail_io("cannot open the archive " + path.string());
    struct stat info{};
    if (::fstat(fd_.get(), &info) != 0) fail_io("cannot inspect the archive " + path.string());
    size_ = static_cast<std::uint64_t>(info.st_size);
  }
  std::uint64_t size() const { return size_; }
  void read(std::uint64_t at, char* into, std::size_t n) const {
    if (at > size_ || n > size_ - at) throw std::runtime_error("the archive is truncated");
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), into + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail_io("cannot read the archive");
      if (got == 0) throw std::runtime_error("the archive is truncated");
      done += static_cast<std::size_t>(got);
    }
  }
  std::string read(std::uint64_t at, std::size_t n) const {
    std::string bytes(n, '\0');
    read(at, bytes.data(), n);
    return bytes;
  }

 private:
  Fd fd_;
  std::uint64_t size_ = 0;
};

// Little-endian fields of a piece read from the archive.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  }
  std::string_view span(std::size_t at, std::size_t n) const {
    need(at, n);
    return bytes_.substr(at, n);
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  void need(std::size_t at, std::size_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) throw std::runtime_error("the archive's directory is damaged");
  }
  std::string_view bytes_;
};

struct Member {
  std::string name;
  std::vector<std::string> parts;  // the path's components
  bool folder = false;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t size = 0;
  std::uint64_t data = 0;  // offset of the packed bytes
};

std::vector<std::string> checked_parts(const std::string& name) {
  if (name.empty()) refuse(name, "empty name");
  if (name.size() > kMaxNameBytes) refuse(name.substr(0, 64) + "...", "name longer than " + std::to_string(kMaxNameBytes) + " bytes");
  if (name.find('\0') != std::string::npos) refuse(name, "NUL in the name");
  if (name[0] == '/') refuse(name, "absolute path");
  if (name.size() >= 2 && name[1] == ':') refuse(name, "drive letter");
  std::vector<std::string> parts;
  std::size_t from = 0;
  const std::size_t end = name.back() == '/' ? name.size() - 1 : name.size();
  while (from <= end) {
    std::size_t slash = name.find('/', from);
    if (slash == std::string::npos || slash > end) slash = end;
    std::string part = name.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") refuse(name, "path step \"" + part + "\"");
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '\\') refuse(name, "control character or backslash in the name");
    }
    parts.push_back(std::move(part));
    from = slash + 1;
  }
  if (parts.size() > kMaxNameDepth) refuse(name, "more than " + std::to_string(kMaxNameDepth) + " folder levels");
  return parts;
}

// Every path must stay one kind: "a" and then "a/b" (or the reverse) would
// need "a" to be a file and a folder at once.
class PathKinds {
 public:
  void add(const Member& m) {
    std::string path;
    const std::size_t folders = m.folder ? m.parts.size() : m.parts.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      path += (i ? "/" : "") + m.parts[i];
      if (files_.count(path)) refuse(m.name, "\"" + path + "\" is also a file in the archive");
      folders_.insert(path);
    }
    if (m.folder) return;
    path += (path.empty() ? "" : "/") + m.parts.back();
    if (folders_.count(path)) refuse(m.name, "it is also a folder in the archive");
    files_.insert(path);
  }

 private:
  std::set<std::string> files_, folders_;
};

struct EndRecord {
  std::size_t count = 0;
  std::uint64_t directory_at = 0;
  std::uint64_t directory_bytes = 0;
};

EndRecord read_end_record(const ArchiveFile& zip) {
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
    if (end.count == 0xffff || end.directory_at == 0xffffffff) throw std::runtime_error("ZIP64 archives are not supported");
    if (end.directory_at + end.directory_bytes > tail_at + at) throw std::runtime_error("the archive's directory is damaged");
    return end;
  }
  throw std::runtime_error("not a ZIP archive");
}

std::vector<Member> read_directory(const ArchiveFile& zip, const ZipLimits& limits) {
  const EndRecord end = read_end_record(zip);
  if (end.count > limits.max_entries) {
    throw std::runtime_error("the archive has " + std::to_string(end.count) + " members, more than " +
                             std::to_string(limits.max_entries));
  }
  if (end.directory_bytes > kMaxDirectoryBytes) throw std::runtime_error("the archive's directory is too large");
  const std::string directory = zip.read(end.directory_at, static_cast<std::size_t>(end.directory_bytes));
  const Fields dir(directory);
  const std::uint64_t total_limit = std::min(limits.max_total_bytes, zip.size() * limits.max_ratio);

  std::vector<Member> members;
  PathKinds kinds;
  std::uint64_t total = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < end.count; ++i) {
    if (dir.u32(at) != kCentralSignature) throw std::runtime_error("the archive's directory is damaged");
    Member m;
    const std::uint16_t madeBy = dir.u16(at + 4);
    const std::uint16_t flags = dir.u16(at + 8);
    m.method = dir.u16(at + 10);
    m.crc = dir.u32(at + 16);
    m.packed = dir.u32(at + 20);
    m.size = dir.u32(at + 24);
    const std::size_t nameLength = dir.u16(at + 28);
    const std::size_t extraLength = dir.u16(at + 30);
    const std::size_t commentLength = dir.u16(at + 32);
    const std::uint32_t external = dir.u32(at + 38);
    const std::uint64_t local = dir.u32(at + 42);
    m.name = std::string(dir.span(at + 46, nameLength));
    at += 46 + nameLength + extraLength + commentLength;

    m.parts = checked_parts(m.name);
    m.folder = m.name.back() == '/';
    if (flags & 0x1) refuse(m.name, "encrypted");
    if (m.packed == 0xffffffff || m.size == 0xffffffff || local == 0xffffffff) refuse(m.name, "ZIP64 sizes");
    const bool unixMade = (madeBy >> 8) == 3;
    const std::uint32_t type = (external >> 16) & S_IFMT;
    if (unixMade && type != 0 && type != S_IFREG && type != S_IFDIR) {
      refuse(m.name, type == S_IFLNK ? "symbolic link" : "special file");
    }
    if (m.method != 0 && m.method != 8) refuse(m.name, "compression method " + std::to_string(m.method));
    if (m.method == 0 && m.packed != m.size) refuse(m.name, "stored sizes differ");
    if (m.method == 8 && m.size > m.packed * kMaxDeflateRatio + 64) {
      refuse(m.name, "declared size cannot come from its packed size");
    }
    if (m.size > limits.max_entry_bytes) refuse(m.name, "larger than " + std::to_string(limits.max_entry_bytes) + " bytes");
    total += m.size;
    if (total > total_limit) {
      throw std::runtime_error("the archive of " + std::to_string(zip.size()) + " bytes unpacks to more than " +
                               std::to_string(total_limit) + " bytes (at most " + std::to_string(limits.max_ratio) +
                               " times its size and " + std::to_string(limits.max_total_bytes) + " in all)");
    }
    kinds.add(m);

    const std::string header = zip.read(local, kLocalHeaderBytes);
    const Fields localFields(header);
    if (localFields.u32(0) != kLocalSignature) refuse(m.name, "damaged local header");
    m.data = local + kLocalHeaderBytes + localFields.u16(26) + localFields.u16(28);
    // The packed bytes lie before the directory.
    if (m.data > end.directory_at || m.packed > end.directory_at - m.data) refuse(m.name, "packed bytes outside the archive");
    members.push_back(std::move(m));
  }
  return members;
}

void require_free_space(const fs::path& folder, const std::vector<Member>& members) {
  struct statvfs disk{};
  if (::statvfs(folder.c_str(), &disk) != 0) fail_io("cannot read the free space of " + folder.string());
  const std::uint64_t block = disk.f_frsize ? disk.f_frsize : 4096;
  std::uint64_t needed = 0;
  for (const Member& m : members) needed += (m.size + block - 1) / block * block + block;
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * block;
  if (needed > free) {
    throw std::runtime_error("the archive needs " + std::to_string(needed) + " bytes to unpack, " +
                             std::to_string(free) + " are free in " + folder.string());
  }
}

using Sink = std::function<void(const char* bytes, std::size_t n)>;

// Unpacks one member through `sink` in bounded chunks; refuses it as soon as
// it inflates past its declared size, and when the bytes fall short or the
// checksum differs.
void unpack(const ArchiveFile& zip, const Member& m, const Sink& sink) {
  std::vector<char> in(kChunkBytes);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t read = 0;
  const auto next_packed = [&] {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), m.packed - read));
    zip.read(m.data + read, in.data(), n);
    read += n;
    return n;
  };
  if (m.method == 0) {
    while (read < m.packed) {
      const std::size_t n = next_packed();
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      sink(in.data(), n);
    }
  } else {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("cannot start inflating");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
    std::vector<char> out(kChunkBytes);
    std::uint64_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (stream.avail_in == 0 && read < m.packed) {
        stream.avail_in = static_cast<uInt>(next_packed());
        stream.next_in = reinterpret_cast<Bytef*>(in.data());
      }
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) refuse(m.name, "damaged");
      const std::size_t n = out.size() - stream.avail_out;
      if (n == 0 && rc != Z_STREAM_END && stream.avail_in == 0 && read == m.packed) refuse(m.name, "damaged");
      produced += n;
      // The header alone is never trusted: a member stops at its declared size.
      if (produced > m.size) refuse(m.name, "larger than declared");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(n));
      sink(out.data(), n);
    }
    if (produced != m.size) refuse(m.name, "damaged or smaller than declared");
  }
  if (crc != m.crc) refuse(m.name, "checksum mismatch");
}

// Opens (creating when missing) the folder `name` inside `parent`, never
// through a symbolic link.
Fd open_folder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) fail_io("cannot create folder " + name);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) fail_io("cannot open folder " + name);
  return Fd(fd);
}

void write_all(int fd, const char* bytes, std::size_t n, const std::string& name) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail_io("cannot write " + name);
    done += static_cast<std::size_t>(w);
  }
}

void write_member(int root, const ArchiveFile& zip, const Member& m) {
  Fd folder(::dup(root));
  if (folder.get() < 0) fail_io("cannot open the target folder");
  const std::size_t folders = m.folder ? m.parts.size() : m.parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) folder = open_folder(folder.get(), m.parts[i]);
  if (m.folder) return;
  const std::string& file = m.parts.back();
  Fd out(::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) fail_io("cannot write " + m.name);
  unpack(zip, m, [&](const char* bytes, std::size_t n) { write_all(out.get(), bytes, n, m.name); });
}

// Removes the new folder with all it holds unless the unpacking finished.
class RemovedUnlessKept {
 public:
  explicit RemovedUnlessKept(fs::path folder) : folder_(std::move(folder)) {}
  ~RemovedUnlessKept() {
    if (kept_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  RemovedUnlessKept(const RemovedUnlessKept&) = delete;
  RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path folder_;
  bool kept_ = false;
};

}  // namespace

void extract_zip(const fs::path& archive, const fs::path& target, const ZipLimits& limits) {
  const ArchiveFile zip(archive);
  const std::vector<Member> members = read_directory(zip, limits);
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  require_free_space(parent, members);
  if (::mkdir(target.c_str(), 0755) != 0) fail_io("cannot create " + target.string());
  RemovedUnlessKept unfinished(target);
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) fail_io("cannot open " + target.string());
  for (const Member& m : members) write_member(root.get(), zip, m);
  unfinished.keep();
}

}  // namespace quillon
