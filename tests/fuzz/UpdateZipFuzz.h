#pragma once
// One fuzz input fed to the update archive reader as a downloaded archive
// file, unpacked into a new folder in a scratch folder of the process with
// small limits and no free-space margin. Any
// std::exception is an accepted outcome; a crash, a hang, a sanitizer
// report, memory that follows a declared size, a file outside the new
// folder, or anything left of it after a refusal is a fault.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/ZipExtract.h"

namespace quillon::fuzz {

// The process's scratch folder, removed when the process ends.
struct ZipScratch {
  ZipScratch() : path(std::filesystem::temp_directory_path() / ("quillon-zip-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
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
  const fs::path archive = scratch / "archive.zip";
  const fs::path into = scratch / "into";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool refused = false;
  try {
    extract_zip(archive, into, ZipLimits{64, 1 << 20, 4 << 20, 0});
  } catch (const std::exception&) {
    refused = true;
  }
  // Nothing may land beside the new folder, nor stay of it after a refusal.
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.path() != archive && entry.path() != into) std::abort();
  }
  if (refused && fs::exists(into)) std::abort();
  std::error_code ec;
  fs::remove_all(into, ec);
}

}  // namespace quillon::fuzz
