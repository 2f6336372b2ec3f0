#pragma once
// Unpacking a ZIP archive file into a new folder, all or nothing: every
// member is checked from the archive's directory before anything is written
// (names with "..", an absolute path, a drive letter or a backslash, a name
// that is both a file and a folder, symbolic links and other special files,
// encryption, unknown methods, member count and sizes past the limits, more
// than the disk has free), each member is checked again while it inflates
// (never more than its declared size, its checksum), and a refused archive
// leaves nothing: the new folder goes with everything written into it.
// Files are created through the folder's descriptor, never through a link.
// The archive is read in bounded pieces, so memory never follows its size.
#include <cstdint>
#include <filesystem>

namespace quillon {

struct ZipLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;
  // The whole unpacked size: at most this, and at most `max_ratio` times the archive's size.
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
  std::uint64_t max_ratio = 4;
};

// `target` must not exist: it is created, filled, and removed again when the
// archive is refused. Throws std::runtime_error with the reason.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                 const ZipLimits& limits = {});

}  // namespace quillon
