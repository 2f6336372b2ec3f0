#pragma once
// Whole-file replacement that never leaves a half-written file behind:
// a temporary file in the same folder, flushed to disk, then renamed over
// the old one.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillon {

// `mode`: permissions of the new file; without one an existing file's
// permissions (and, where allowed, owner) are kept, else 0644.
// Throws std::system_error; the old file is then untouched.
void replace_file_atomically(const std::filesystem::path& file, std::string_view content,
                             std::optional<mode_t> mode = std::nullopt);

}  // namespace quillon
