#pragma once
// Files written whole: a temporary file in the same folder, flushed to disk,
// then renamed over the old one, so a crash never leaves a half file.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillon {

// Throws std::system_error when the file cannot be written; the old file
// then stays as it was. `mode` is reduced by the umask.
void write_file_atomically(const std::filesystem::path& file, const std::string& content, mode_t mode = 0666);

// The writer's first half: `content` in a flushed temporary file beside
// `file`, under a name of the form below, which the caller renames or
// removes. Throws std::system_error (nothing is left behind then).
std::filesystem::path write_temp_beside(const std::filesystem::path& file, const std::string& content, mode_t mode);
// A fresh temporary name beside `file`, of the form below.
std::filesystem::path unfinished_write_name(const std::filesystem::path& file);
// Makes the renames in `file`'s folder durable.
void sync_folder_of(const std::filesystem::path& file);

// Whether `name` is a temporary file name of the writer above for the file
// named `file_name`: "<file_name>.tmp-<process id>-<counter>", digits only.
bool is_unfinished_write_name(const std::string& name, const std::string& file_name);

// Removes, beside each of `files`, the temporary files that a writer killed
// mid-write left behind (names as above; never folders). Only safe while no
// other process writes these files. Returns what was removed.
std::vector<std::filesystem::path> remove_unfinished_writes(const std::vector<std::filesystem::path>& files);

}  // namespace quillon
