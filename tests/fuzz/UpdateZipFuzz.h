#pragma once
// One fuzz input fed to the update archive reader as a downloaded archive,
// unpacked into a scratch folder of the process with small limits. Any
// std::exception is an accepted outcome; a crash, a hang, a sanitizer
// report, memory that follows a declared size, or a file outside the folder
// is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "update/ZipExtract.h"

namespace quillon::fuzz {

// The process's scratch folder, removed when the process ends.
struct ZipScratch {
  ZipScratch() : path(std::filesystem::temp_directory_path() / ("quillon-zip-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path / "into");
  }
  ~ZipScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline void fuzz_update_zip(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static const ZipScratch folder;
  const fs::path& scratch = folder.path;
  const fs::path into = scratch / "into";
  try {
    extract_zip(std::string_view(reinterpret_cast<const char*>(data), size), into, ZipLimits{64, 1 << 20, 4 << 20});
  } catch (const std::exception&) {
  }
  // Nothing may land beside the target folder.
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.path() != into) std::abort();
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(into, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace quillon::fuzz
