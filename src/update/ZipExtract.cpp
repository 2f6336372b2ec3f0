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
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace quillon {

namespace fs = std::filesystem;

namespace {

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

// The members' declared sizes, each rounded up to whole blocks with one
// more block for its folder entry, and the margin must fit in what is free.
void require_free_space(const fs::path& folder, const std::vector<ZipMember>& members, const ZipLimits& limits) {
  struct statvfs disk{};
  if (::statvfs(folder.c_str(), &disk) != 0) fail_io("cannot read the free space of " + folder.string());
  const std::uint64_t block = disk.f_frsize ? disk.f_frsize : 4096;
  // Each size is at most the total limit and the count at most the entry
  // limit, so the sum stays far from overflow.
  std::uint64_t needed = limits.keep_free_bytes;
  for (const ZipMember& m : members) needed += (m.size + block - 1) / block * block + block;
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * block;
  if (needed > free) {
    throw std::runtime_error("the archive needs " + std::to_string(needed - limits.keep_free_bytes) +
                             " bytes to unpack and " + std::to_string(limits.keep_free_bytes) + " to stay free, " +
                             std::to_string(free) + " are free in " + folder.string());
  }
}

using Sink = std::function<void(const char* bytes, std::size_t n)>;

// Unpacks one member through `sink` in bounded chunks; refuses it as soon as
// it inflates past its declared size, and when the bytes fall short or the
// checksum differs.
void unpack(const ZipArchiveFile& zip, const ZipMember& m, const Sink& sink) {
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
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) refuse_member(m.name, "damaged");
      const std::size_t n = out.size() - stream.avail_out;
      if (n == 0 && rc != Z_STREAM_END && stream.avail_in == 0 && read == m.packed) refuse_member(m.name, "damaged");
      produced += n;
      // The header alone is never trusted: a member stops at its declared size.
      if (produced > m.size) refuse_member(m.name, "larger than declared");
      crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(n));
      sink(out.data(), n);
    }
    if (produced != m.size) refuse_member(m.name, "damaged or smaller than declared");
  }
  if (crc != m.crc) refuse_member(m.name, "checksum mismatch");
}

// Gives `fd` exactly `mode`, whatever the process's file mode mask took away.
void set_mode(int fd, std::uint32_t mode, const std::string& name) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail_io("cannot set the mode of " + name);
}

// Opens (creating when missing, 0755) the folder `name` inside `parent`,
// never through a symbolic link.
Fd open_folder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const bool made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) fail_io("cannot create folder " + name);
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && made) set_mode(fd, 0755, name);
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

void write_member(int root, const ZipArchiveFile& zip, const ZipMember& m) {
  Fd folder(::dup(root));
  if (folder.get() < 0) fail_io("cannot open the target folder");
  const std::size_t folders = m.folder ? m.parts.size() : m.parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) folder = open_folder(folder.get(), m.parts[i]);
  if (m.folder) {
    set_mode(folder.get(), m.mode, m.name);
    return;
  }
  const std::string& file = m.parts.back();
  // A later member of the same name replaces the file, whatever mode the earlier one gave it.
  if (::unlinkat(folder.get(), file.c_str(), 0) != 0 && errno != ENOENT) fail_io("cannot replace " + m.name);
  Fd out(::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) fail_io("cannot write " + m.name);
  unpack(zip, m, [&](const char* bytes, std::size_t n) { write_all(out.get(), bytes, n, m.name); });
  set_mode(out.get(), m.mode, m.name);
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
  const ZipArchiveFile zip(archive);
  const std::vector<ZipMember> members = read_zip_directory(zip, limits);
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  require_free_space(parent, members, limits);
  if (::mkdir(target.c_str(), 0755) != 0) fail_io("cannot create " + target.string());
  RemovedUnlessKept unfinished(target);
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) fail_io("cannot open " + target.string());
  for (const ZipMember& m : members) write_member(root.get(), zip, m);
  unfinished.keep();
}

}  // namespace quillon
