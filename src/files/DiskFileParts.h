#pragma once
// Reads a file from disk part by part into a sink, so a file of any size is
// sent with one part in memory at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quillon {

inline constexpr std::size_t kDiskPartBytes = 256 * 1024;

// Hands the first `expected` bytes of `source` to `sink` in parts of at
// most `partBytes`. Throws std::runtime_error when the file cannot be read
// or holds fewer than `expected` bytes (after the parts it had were sent).
void read_disk_file_parts(const std::filesystem::path& source, std::uint64_t expected,
                          const std::function<void(std::string part)>& sink, std::size_t partBytes = kDiskPartBytes);

}  // namespace quillon
