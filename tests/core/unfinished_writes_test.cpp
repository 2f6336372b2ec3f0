// What a writer killed mid-write leaves behind: only the writer's own
// temporary names beside the files it writes are removed at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/AtomicFile.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// A match is the whole target name, ".tmp-", digits, a dash, digits and then the end. "--3" fails
// because its first number is empty, and the last row has the right shape but belongs to another
// target.
TEST(UnfinishedWrites, OnlyTheWritersOwnPatternCounts) {
  const std::pair<const char*, bool> cases[] = {
      {"config.json.tmp-1234-0", true},
      {"config.json.tmp-1-99", true},
      {"config.json", false},
      {"config.json.tmp-", false},
      {"config.json.tmp-1234", false},
      {"config.json.tmp-1234-", false},
      {"config.json.tmp--3", false},
      {"config.json.tmp-12a-3", false},
      {"config.json.tmp-12-3.bak", false},
      {"config.json.tmp-12-3-4", false},
      {"xconfig.json.tmp-12-3", false},
      {"mqttp.tmp-12-3", false},
  };
  for (const auto& [name, wanted] : cases) EXPECT_EQ(is_unfinished_write_name(name, "config.json"), wanted) << name;
}

// Both the returned paths and what is left in the folder are compared, so a file removed without
// being reported would show. They are compared as sets because directory order is not fixed.
TEST(UnfinishedWrites, LeftoversOfTheListedFilesGoAndNothingElse) {
  test::TempDir dir;
  const fs::path folder = dir.path();
  for (const char* name : {"config.json", "config.json.tmp-41-0", "config.json.tmp-41-1", "mqttp.tmp-7-2",
                           "password.tmp-7-3", "config.json.tmp-x-1", "other.json.tmp-1-1", "config.json.tmp-1-2.keep"}) {
    test::write_file(folder / name, "{}");
  }
  // The name fits the pattern, so only its being a directory keeps it.
  fs::create_directory(folder / "config.json.tmp-5-5");  // not a file the writer made
  // other.json is not listed, so its temporary file stays although its name has the right form.
  const auto removed = remove_unfinished_writes({folder / "config.json", folder / "mqttp", folder / "password"});
  std::set<std::string> gone;
  for (const auto& path : removed) gone.insert(path.filename().string());
  EXPECT_EQ(gone, (std::set<std::string>{"config.json.tmp-41-0", "config.json.tmp-41-1", "mqttp.tmp-7-2",
                                         "password.tmp-7-3"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", "config.json.tmp-x-1", "other.json.tmp-1-1",
                                         "config.json.tmp-1-2.keep", "config.json.tmp-5-5"}));
}

// With nothing left to remove, none of the three writes left its temporary file behind, and the
// content is that of the last one, i = 2.
TEST(UnfinishedWrites, AFileWrittenWholeLeavesNoTemporaryName) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  for (int i = 0; i < 3; ++i) write_file_atomically(file, "{\"n\": " + std::to_string(i) + "}");
  EXPECT_TRUE(remove_unfinished_writes({file}).empty());
  EXPECT_EQ(test::read_file(file), "{\"n\": 2}");
}

}  // namespace
}  // namespace quillon
