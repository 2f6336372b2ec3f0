#pragma once
// The support archive: the log folder (with a consistent copy of the local
// store database, each connected instrument's setup and a system
// information file) zipped into the data folder, file by file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "web/SystemInfoText.h"
#include "web/WebFrontServices.h"

namespace quillon {

inline constexpr const char* kZipPrefix = "Quillon_logs_";

struct SupportArchiveSettings {
  std::filesystem::path dataFolder;
  SystemInfoSources systemInfo;
  std::chrono::milliseconds pauseBeforeSending{1000};
  int keepDays = 3;
};

// Builds the archive and returns its path; throws on a failure that has no
// handling of its own. `instruments` may throw (the fallback text follows).
std::filesystem::path build_support_archive(const SupportArchiveSettings& settings,
                                            const std::function<std::vector<InstrumentSetupSource>()>& instruments);

// Deletes archives of the data folder older than `days`.
void remove_zips_older_than(const std::filesystem::path& dataFolder, int days);

// Copies an SQLite database through the online backup, so a file being
// written (WAL) still gives a consistent copy. Throws on failure.
void backup_database(const std::filesystem::path& source, const std::filesystem::path& target);

// The setup file name of an instrument, or none when the type or serial is
// not a safe file name part.
std::optional<std::string> setup_file_name(const std::string& type, const std::string& serial);

}  // namespace quillon
