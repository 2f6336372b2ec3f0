// Several files changed together on a real folder: all land, or none does.
#include "core/FileSetChange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out[entry.path().filename().string()] = entry.is_directory() ? "<folder>" : test::read_file(entry.path());
  }
  return out;
}

TEST(FileSetChange, StagedContentIsCheckableBeforeTheCommitAndLandsWhole) {
  test::TempDir dir;
  test::write_file(dir / "a", "old a");
  test::write_file(dir / "gone", "old gone");
  FileSetChange change;
  change.replace(dir / "a", "new a", 0600);
  change.replace(dir / "b", "new b", 0600);
  change.remove(dir / "gone");
  change.remove(dir / "never");
  EXPECT_EQ(test::read_file(change.staged(dir / "a")), "new a");
  EXPECT_EQ(change.staged(dir / "gone"), fs::path());
  EXPECT_EQ(change.staged(dir / "other"), dir / "other");
  EXPECT_EQ(test::read_file(dir / "a"), "old a");  // nothing moved yet
  change.commit();
  change.finish();
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, std::string>{{"a", "new a"}, {"b", "new b"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileSetChange, WhatIsNotCommittedLeavesNoTrace) {
  test::TempDir dir;
  test::write_file(dir / "a", "old a");
  {
    FileSetChange change;
    change.replace(dir / "a", "new a", 0600);
    change.replace(dir / "b", "new b", 0600);
  }
  EXPECT_EQ(contents(dir.path()), (std::map<std::string, std::string>{{"a", "old a"}}));
}

TEST(FileSetChange, AFailurePartWayAndARollBackPutEveryOldFileBack) {
  test::TempDir dir;
  test::write_file(dir / "a", "old a");
  test::write_file(dir / "c", "old c");
  fs::create_directory(dir / "blocked");
  const auto before = contents(dir.path());
  {
    FileSetChange change;
    change.replace(dir / "a", "new a", 0600);
    change.remove(dir / "c");
    change.replace(dir / "new", "new", 0600);
    change.replace(dir / "blocked", "cannot replace a folder", 0600);
    EXPECT_THROW(change.commit(), std::system_error);
  }
  EXPECT_EQ(contents(dir.path()), before);
  {
    FileSetChange change;
    change.replace(dir / "a", "new a", 0600);
    change.remove(dir / "c");
    change.replace(dir / "new", "new", 0600);
    change.commit();
    EXPECT_EQ(test::read_file(dir / "a"), "new a");
    change.roll_back();  // as when the settings file that goes with them cannot be saved
  }
  EXPECT_EQ(contents(dir.path()), before);
}

}  // namespace
}  // namespace quillon
