#pragma once
// Unpacking a ZIP archive held in memory into one folder, never outside it:
// every member is checked before anything is written (names with "..", an
// absolute path or a drive letter, symbolic links and other special files,
// encryption, unknown methods and sizes past the limits refuse the whole
// archive), and files are created through the folder's descriptor without
// following links that may already lie in it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillon {

struct ZipLimits {
  std::size_t max_entries = 10000;
  std::uint64_t max_entry_bytes = std::uint64_t{1} << 30;
  std::uint64_t max_total_bytes = std::uint64_t{2} << 30;
};

// Throws std::runtime_error; a refused archive writes nothing.
void extract_zip(std::string_view archive, const std::filesystem::path& target, const ZipLimits& limits = {});

}  // namespace quillon
