#pragma once
// Files written whole: a temporary file in the same folder, flushed to disk,
// then renamed over the old one, so a crash never leaves a half file.
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace quillon {

// Throws std::system_error when the file cannot be written; the old file
// then stays as it was. `mode` is reduced by the umask.
void write_file_atomically(const std::filesystem::path& file, const std::string& content, mode_t mode = 0666);

}  // namespace quillon
