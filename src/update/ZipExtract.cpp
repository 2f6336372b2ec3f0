#include "update/ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>
#include <system_error>

namespace quillon {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;

struct Member {
  std::string name;
  std::vector<std::string> parts;  // the path's components
  bool folder = false;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0;
  std::uint64_t size = 0;
  std::size_t data = 0;  // offset of the packed bytes
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return static_cast<std::uint32_t>(byte(at)) | static_cast<std::uint32_t>(byte(at + 1)) << 8 |
           static_cast<std::uint32_t>(byte(at + 2)) << 16 | static_cast<std::uint32_t>(byte(at + 3)) << 24;
  }
  std::string_view span(std::size_t at, std::size_t n) const {
    need(at, n);
    return bytes_.substr(at, n);
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  unsigned byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[at]); }
  void need(std::size_t at, std::size_t n) const {
    if (at > bytes_.size() || n > bytes_.size() - at) throw std::runtime_error("the archive is truncated");
  }
  std::string_view bytes_;
};

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  throw std::runtime_error("archive member \"" + name + "\" refused: " + why);
}

std::vector<std::string> checked_parts(const std::string& name) {
  if (name.empty()) refuse(name, "empty name");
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
  return parts;
}

std::vector<Member> read_directory(const Reader& zip, const ZipLimits& limits) {
  // The end record lies in the last 65557 bytes (22 plus a comment).
  if (zip.size() < 22) throw std::runtime_error("not a ZIP archive");
  std::size_t end = std::string::npos;
  const std::size_t lowest = zip.size() > 65557 ? zip.size() - 65557 : 0;
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (zip.u32(at) == kEndSignature) {
      end = at;
      break;
    }
  }
  if (end == std::string::npos) throw std::runtime_error("not a ZIP archive");
  const std::size_t count = zip.u16(end + 10);
  std::size_t at = zip.u32(end + 16);
  if (count == 0xffff || at == 0xffffffff) throw std::runtime_error("ZIP64 archives are not supported");
  if (count > limits.max_entries) throw std::runtime_error("the archive has too many members");

  std::vector<Member> members;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (zip.u32(at) != kCentralSignature) throw std::runtime_error("the archive's directory is damaged");
    Member m;
    const std::uint16_t madeBy = zip.u16(at + 4);
    const std::uint16_t flags = zip.u16(at + 8);
    m.method = zip.u16(at + 10);
    m.crc = zip.u32(at + 16);
    m.packed = zip.u32(at + 20);
    m.size = zip.u32(at + 24);
    const std::size_t nameLength = zip.u16(at + 28);
    const std::size_t extraLength = zip.u16(at + 30);
    const std::size_t commentLength = zip.u16(at + 32);
    const std::uint32_t external = zip.u32(at + 38);
    const std::size_t local = zip.u32(at + 42);
    m.name = std::string(zip.span(at + 46, nameLength));
    at += 46 + nameLength + extraLength + commentLength;

    if (m.name.find('\0') != std::string::npos) refuse(m.name, "NUL in the name");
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
    if (m.size > limits.max_entry_bytes) refuse(m.name, "larger than " + std::to_string(limits.max_entry_bytes) + " bytes");
    total += m.size;
    if (total > limits.max_total_bytes) throw std::runtime_error("the archive unpacks to more than the limit");

    if (zip.u32(local) != kLocalSignature) refuse(m.name, "damaged local header");
    m.data = local + 30 + zip.u16(local + 26) + zip.u16(local + 28);
    zip.span(m.data, static_cast<std::size_t>(m.packed));  // the packed bytes lie inside the archive
    members.push_back(std::move(m));
  }
  return members;
}

// Deflate cannot expand data by more than about 1032 to 1; a declared size
// past that is a lie that would only cost memory and time to find out.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
constexpr std::size_t kInflateChunk = 64 * 1024;

using Sink = std::function<void(const char* bytes, std::size_t n)>;

// Unpacks one member through `sink` in bounded chunks, so memory never
// follows a declared size; refuses it when the bytes are not exactly the
// declared size or the checksum differs.
void unpack(const Reader& zip, const Member& m, const Sink& sink) {
  std::string_view packed = zip.span(m.data, static_cast<std::size_t>(m.packed));
  uLong crc = crc32(0L, Z_NULL, 0);
  if (m.method == 0) {
    for (std::size_t at = 0; at < packed.size(); at += kInflateChunk) {
      const std::size_t n = std::min(kInflateChunk, packed.size() - at);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(packed.data() + at), static_cast<uInt>(n));
      sink(packed.data() + at, n);
    }
  } else {
    if (m.size > m.packed * kMaxDeflateRatio + 64) refuse(m.name, "declared size cannot come from its packed size");
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("cannot start inflating");
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::vector<char> chunk(kInflateChunk);
    std::uint64_t produced = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream.avail_out = static_cast<uInt>(chunk.size());
      rc = inflate(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) refuse(m.name, "damaged");
      const std::size_t n = chunk.size() - stream.avail_out;
      if (n == 0 && rc == Z_OK && stream.avail_in == 0) refuse(m.name, "damaged");
      produced += n;
      // A member that inflates past its declared size stops here.
      if (produced > m.size) refuse(m.name, "larger than declared");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
      sink(chunk.data(), n);
    }
    if (produced != m.size) refuse(m.name, "damaged or smaller than declared");
  }
  if (crc != m.crc) refuse(m.name, "checksum mismatch");
}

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

void write_member(int root, const Reader& zip, const Member& m) {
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

}  // namespace

void extract_zip(std::string_view archive, const std::filesystem::path& target, const ZipLimits& limits) {
  const Reader zip(archive);
  const std::vector<Member> members = read_directory(zip, limits);
  // Every member unpacks whole and checks out before the first is written;
  // only one chunk at a time is held in memory.
  for (const Member& m : members) {
    if (!m.folder) unpack(zip, m, [](const char*, std::size_t) {});
  }
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) fail_io("cannot open " + target.string());
  for (const Member& m : members) write_member(root.get(), zip, m);
}

}  // namespace quillon
