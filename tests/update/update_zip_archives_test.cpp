// Update archives as real tools write them, unpacked by the archive reader:
// the project's own release made from the build's files, a table of what
// Info-ZIP `zip` and Python's zipfile write (ZIP64 records, data
// descriptors, a pipe's mode, set-user-ID and sticky bits, no Unix
// attributes, a symbolic link) with the modes each member gets, and ZIP64
// records bounded like every other field.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/ReleaseArchive.h"
#include "update/UpdateTestServer.h"
#include "update/ZipExtract.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipBuilder;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask keeps
// the set-user-ID, set-group-ID and sticky bits, so a check against 0755 also proves those are
// gone. The failure value has bits outside 07777 and therefore equals no real mode.
unsigned mode_of(const fs::path& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return 0xffffffff;
  return info.st_mode & 07777;
}

// Every file and folder under `root`, relative to it.
std::vector<fs::path> entries(const fs::path& root) {
  // Directory iteration has no specified order, so the sort is what lets two trees be compared
  // with ==. Folders are listed as well as files, and a missing root throws.
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) found.push_back(fs::relative(e.path(), root));
  std::sort(found.begin(), found.end());
  return found;
}

// The unpacking gives modes of its own, whatever the process's mask.
class MaskedForTheTest {
 public:
  // umask returns the previous mask, which the destructor puts back even when a failed ASSERT or
  // an exception leaves the test early. The mask belongs to the whole process, not to one thread.
  explicit MaskedForTheTest(mode_t mask) : old_(::umask(mask)) {}
  ~MaskedForTheTest() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ZipArchivesOfRealTools, TheProjectsOwnReleaseUnpacksWithItsProgramExecutable) {
  TempDir dir;
  // zip's default level, the build's unstripped program.
  const test::ReleaseArchive release = test::make_release_archive(dir.path(), 6);
  std::uintmax_t unpacked = 0;
  for (const fs::path& name : entries(release.tree)) {
    if (fs::is_regular_file(release.tree / name)) unpacked += fs::file_size(release.tree / name);
  }
  // Unpacked bytes per archive byte: 30 MB from a 10 MB archive gives 3.0. It is recorded for the
  // test report and shown if the listing differs; no bound is checked on it here.
  const double ratio = static_cast<double>(unpacked) / static_cast<double>(fs::file_size(release.archive));
  RecordProperty("unpacked_to_archive_ratio", std::to_string(ratio));

  // Set only after the release tree exists, so the mask affects the unpacking alone. Under 077 a
  // file merely created with 0755 would end up 0700, so the checks below need the modes to be set
  // explicitly.
  const MaskedForTheTest mask(077);
  extract_zip(release.archive, dir / "out");  // the process's limits
  EXPECT_EQ(entries(dir / "out"), entries(release.tree)) << "ratio " << ratio;
  for (const fs::path& name : entries(release.tree)) {
    const fs::path made = dir / "out" / name;
    // Write permission for group and others and the special bits are dropped: a build file of 0775
    // must come out 0755, and one of 0664 as 0644.
    EXPECT_EQ(mode_of(made), mode_of(release.tree / name) & 0755) << name;
    if (fs::is_regular_file(release.tree / name)) {
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print whole binaries.
      EXPECT_TRUE(test::read_file(made) == test::read_file(release.tree / name)) << name;
    }
  }
  // The loop only compares with the build's tree; these literal modes also fail if the tree itself
  // carries the wrong ones.
  EXPECT_EQ(mode_of(dir / "out/quillon"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/updater"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/quillon.service"), 0644u);
}

TEST(ZipArchivesOfRealTools, WhatZipAndPythonWriteIsAcceptedWithTheModesItCarries) {
  struct Case {
    const char* archive;
    const char* refusal;  // none: accepted
    // The complete list of what must appear, folders included; an entry not named here fails the
    // listing check.
    std::vector<std::pair<const char*, unsigned>> modes;
    const char* program;  // the member that holds the program's bytes
  };
  const std::vector<std::pair<const char*, unsigned>> release = {
      {"updater", 0755}, {"bin", 0755}, {"bin/quillon", 0755}, {"notes.txt", 0644}, {"share", 0755}};
  const Case cases[] = {
      {"zip-default", nullptr, release, "bin/quillon"},
      {"zip-9", nullptr, release, "bin/quillon"},
      {"zip-fz", nullptr, release, "bin/quillon"},          // ZIP64 records
      {"zip-to-pipe", nullptr, release, "bin/quillon"},     // data descriptors
      {"zip-from-pipe", nullptr, {{"-", 0600}}, "-"},       // the pipe's FIFO mode
      {"zip-pipe-to-pipe", nullptr, {{"-", 0600}}, "-"},    // both, ZIP64 in the descriptor
      {"zip-special-modes", nullptr,
       {{"setuid-program", 0755}, {"setgid-program", 0755}, {"everyone-writes", 0644}, {"sticky", 0755}}, nullptr},
      {"zip-symlink", "archive member \"link\" refused: symbolic link", {}, nullptr},
      {"python-default", nullptr, release, "bin/quillon"},  // stored, the folder "bin" implied
      {"python-deflated", nullptr, release, "bin/quillon"},
      {"python-zip64", nullptr, release, "bin/quillon"},    // force_zip64
      {"python-stream", nullptr, release, "bin/quillon"},   // data descriptors, ZIP64 ones
      {"python-no-unix-attributes", nullptr,
       {{"readme.txt", 0644}, {"folder", 0755}, {"folder/inner.txt", 0644}}, nullptr},
  };
  TempDir dir;
  // The script fills the temporary folder with the archives named in the table and the tree whose
  // program is read below.
  const auto made = run_command({test::find_program("python3"),
                                 (test::environment_path("QUILLON_SOURCE_DIR") / "tests/update/tool_archives.py").string(),
                                 dir.path().string()},
                                std::chrono::minutes(2));
  ASSERT_EQ(made.exit_status, 0) << made.output << made.error;
  const std::string program = test::read_file(dir / "tree/bin/quillon");
  const MaskedForTheTest mask(077);
  for (const Case& c : cases) {
    const fs::path out = dir / (std::string(c.archive) + ".out");
    try {
      extract_zip(dir / (std::string(c.archive) + ".zip"), out);
      EXPECT_FALSE(c.refusal) << c.archive << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(c.refusal) << c.archive << ": " << e.what();
      if (c.refusal) {
        EXPECT_EQ(std::string(e.what()), c.refusal) << c.archive;
      }
      // A refused archive must leave no output folder behind. The loop then moves on, as there is
      // nothing to list.
      EXPECT_FALSE(fs::exists(out)) << c.archive;
      continue;
    }
    std::vector<fs::path> expected;
    for (const auto& [name, mode] : c.modes) {
      EXPECT_EQ(mode_of(out / name), mode) << c.archive << " " << name;
      expected.push_back(name);
    }
    // Same path ordering as entries(), so the table may name members in whatever order reads best.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(out), expected) << c.archive;
    if (c.program) {
      EXPECT_TRUE(test::read_file(out / c.program) == program) << c.archive;
    }
  }
}

// Writes `value` over `width` bytes at `at`, little-endian.
std::string patched(std::string bytes, std::size_t at, std::uint64_t value, int width = 8) {
  // The bytes come in by value, so the caller's archive stays intact for the next case. Writing 8
  // with width 2 gives 08 00. The range from `at` to `at + width` must lie inside the string,
  // since indexing isn't checked.
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

TEST(ZipExtract, Zip64RecordsAreReadAndBoundedLikeEveryOtherField) {
  const std::string content(5000, 'x');
  const std::string good = ZipBuilder().zip64().file("updater", content).bytes();
  // From the end: the end record (22 bytes), the ZIP64 locator (20), the ZIP64 end record (56).
  const std::size_t locator = good.size() - 22 - 20;
  const std::size_t record = locator - 56;
  const std::size_t central = good.find("PK\x01\x02");
  // A central header has 46 fixed bytes, then the 7-byte name, so the extra field starts 53 bytes
  // in. After its 2-byte id and 2-byte length come the unpacked size at +4, the packed size at +12
  // and the local header's offset at +20.
  const std::size_t extra = central + 46 + std::string("updater").size();
  struct Case {
    const char* what;
    std::string archive;
    const char* reason;  // none: accepted
  };
  // In the locator, +8 holds the ZIP64 end record's position; in that record, +32 is the total
  // member count, +40 the directory's size and +48 its offset. Values near 2^64 catch bounds
  // checks that add before comparing: 2^64 - 16 plus an 80-byte directory wraps to 64, which looks
  // like a valid position. Each patch changes one field of an archive that the first case shows is
  // accepted.
  const Case cases[] = {
      {"ZIP64 sizes, offsets and counts", good, nullptr},
      {"a size of 2^63 in the ZIP64 field",
       ZipBuilder().zip64().file("updater", content).claim_size(std::uint64_t{1} << 63).bytes(),
       "declared size cannot come from its packed size"},
      {"a ZIP64 size below what it inflates to",
       ZipBuilder().zip64().file("updater", content).claim_size(4000).bytes(), "larger than declared"},
      {"2^40 members", patched(good, record + 32, std::uint64_t{1} << 40), "more than 10000"},
      {"the ZIP64 end record past the locator", patched(good, locator + 8, locator - 10), "directory is damaged"},
      {"the ZIP64 end record at 2^64 - 1", patched(good, locator + 8, ~std::uint64_t{0}), "directory is damaged"},
      {"a directory of 2^63 bytes", patched(good, record + 40, std::uint64_t{1} << 63), "directory is damaged"},
      {"the directory at 2^64 - 16", patched(good, record + 48, ~std::uint64_t{0} - 15), "directory is damaged"},
      {"a packed size of 2^64 - 1", patched(good, extra + 4 + 8, ~std::uint64_t{0}), "outside the archive"},
      {"a local header past the directory", patched(good, extra + 4 + 16, record), "damaged local header"},
      {"the ZIP64 field named otherwise", patched(good, extra, 0x9999, 2), "ZIP64 sizes missing"},
      {"a ZIP64 field shorter than its values", patched(good, extra + 2, 8, 2), "directory is damaged"},
      {"no ZIP64 records where the end record needs them", patched(good, locator, 0), "directory is damaged"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, so "out" can exist only if this extraction made it.
    TempDir dir;
    test::write_file(dir / "archive.zip", c.archive);
    try {
      extract_zip(dir / "archive.zip", dir / "out");
      EXPECT_FALSE(c.reason) << c.what << ": accepted";
      EXPECT_EQ(test::read_file(dir / "out/updater"), content) << c.what;
    } catch (const std::runtime_error& e) {
      // ASSERT, not EXPECT, because the next line searches for c.reason and a null pointer must
      // not reach find(). A failure here ends the test, leaving later cases unrun.
      ASSERT_TRUE(c.reason) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
      EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
    }
  }
}

}  // namespace
}  // namespace quillon
