#pragma once
// The project's own release as an update archive, made from the files of
// the build under test: its `quillon` as built (unstripped), the assets/
// beside it, the systemd unit from packaging/ and an updater script, zipped
// by Info-ZIP `zip` at a given level.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/Subprocess.h"
#include "support/TestSupport.h"

namespace quillon::test {

namespace fs = std::filesystem;

// The absolute path of a program found through PATH.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t colon = list.find(':', from);
    if (colon == std::string::npos) colon = list.size();
    const fs::path candidate = fs::path(list.substr(from, colon - from)) / name;
    if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = colon + 1;
  }
  throw std::runtime_error(name + " is not on PATH");
}

inline fs::path environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) throw std::runtime_error(std::string("environment value missing: ") + name);
  return value;
}

struct ReleaseArchive {
  fs::path tree;     // the files as they were zipped
  fs::path archive;  // the archive file
};

// Lays the release out in `folder`/release (once) and zips it into
// `folder`/release-<level>.zip.
inline ReleaseArchive make_release_archive(const fs::path& folder, int level) {
  const fs::path built = environment_path("QUILLON_BINARY");
  const fs::path source = environment_path("QUILLON_SOURCE_DIR");
  const ReleaseArchive release{folder / "release", folder / ("release-" + std::to_string(level) + ".zip")};
  if (!fs::exists(release.tree)) {
    fs::create_directories(release.tree);
    fs::copy_file(built, release.tree / "quillon");
    fs::copy(built.parent_path() / "assets", release.tree / "assets", fs::copy_options::recursive);
    fs::copy_file(source / "packaging" / "quillon.service", release.tree / "quillon.service");
    write_file(release.tree / "updater", "#!/bin/sh\n# Puts the unpacked release in place of $1.\nexit 0\n");
    fs::permissions(release.tree / "updater", fs::perms(0755));
  }
  // zip names the members after the working folder's contents.
  const CommandResult zipped = run_command({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -q -r -\"$3\" \"$4\" .", "sh",
                                            release.tree.string(), find_program("zip"), std::to_string(level),
                                            release.archive.string()},
                                           std::chrono::minutes(5));
  if (!zipped.started || zipped.exit_status != 0) {
    throw std::runtime_error("zip failed: " + zipped.error + zipped.output);
  }
  return release;
}

}  // namespace quillon::test
