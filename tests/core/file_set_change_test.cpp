// Several files changed together on a real folder: all land, or none does.
#include "core/FileSetChange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "core/AtomicFile.h"

#include "support/TestSupport.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

// Maps each name in the folder to its text, so that one comparison also catches leftovers such as
// staged files, kept copies or the journal. Subfolders become a marker and are not read, so only
// the top level is compared.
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
  // staged answers in three ways: the path of the new content for a replaced file, an empty path
  // for one to be removed, and the path itself for a file outside the change. A check can thus
  // read the set as it will be.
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
  // The change went out of scope without a commit, so its destructor has to clear the staged
  // files; b must not appear either.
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
    // Staging for a folder target succeeds; the refusal comes from commit. The change also holds a
    // replacement, a removal and a new file, and none of the three may show afterwards.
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

using Contents = std::map<std::string, std::string>;

// The change of the tests below: config.json and "a" replaced, "b" made,
// "c" removed.
const Contents kOldSet{{"config.json", "old config"}, {"a", "old a"}, {"c", "old c"}};
const Contents kNewSet{{"config.json", "new config"}, {"a", "new a"}, {"b", "new b"}};
// Step numbers start at 1: 1 is the links, 2 the journal, 3 to 6 the moves (three replacements and
// one removal), 7 the dropped journal.
constexpr int kSteps = 4 + 3;  // links made, journal written, four moves, journal dropped

// A child process makes the change and is killed with SIGKILL when it
// reaches `kill_at` (0: never); returns whether it was killed.
bool change_in_a_child(const fs::path& folder, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    FileSetChange::set_step_hook([kill_at](int step) {
      if (step == kill_at) ::raise(SIGKILL);
    });
    FileSetChange change;
    change.replace(folder / "config.json", "new config", 0600);
    change.replace(folder / "a", "new a", 0600);
    change.replace(folder / "b", "new b", 0600);
    change.remove(folder / "c");
    change.commit();
    change.finish();
    // Ends the child here without exit handlers or static destructors; a return would let it go on
    // as a second copy of the test program.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that reaches _Exit gives false, the expected result for kill_at 0. A change with fewer
  // steps than kill_at would give false too, so the ASSERT_TRUE in the callers also guards the
  // step count.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Plays the next start. The journal is settled first, since it may still name staged files that
// the sweep for unfinished writes could delete.
void start_after_a_kill(const fs::path& folder) {
  recover_file_set_changes(folder);
  remove_unfinished_writes({folder / "config.json", folder / "a", folder / "b", folder / "c"});
}

TEST(FileSetChange, AKillAtAnyStepLeavesTheWholeOldOrTheWholeNewSetForTheNextStart) {
  for (int step = 1; step <= kSteps; ++step) {
    SCOPED_TRACE(testing::Message() << "killed at step " << step);
    test::TempDir dir;
    for (const auto& [name, content] : kOldSet) test::write_file(dir / name, content);
    ASSERT_TRUE(change_in_a_child(dir.path(), step));
    start_after_a_kill(dir.path());
    // Before the journal lands nothing was touched; from then on the change stands.
    EXPECT_EQ(contents(dir.path()), step == 1 ? kOldSet : kNewSet);
    // A second start finds nothing more to do.
    EXPECT_TRUE(recover_file_set_changes(dir.path()).empty());
  }
  test::TempDir dir;
  for (const auto& [name, content] : kOldSet) test::write_file(dir / name, content);
  ASSERT_FALSE(change_in_a_child(dir.path(), 0));
  EXPECT_EQ(contents(dir.path()), kNewSet);
}

TEST(FileSetChange, AKillWhileTheOldFilesGoBackIsUndoneAtTheNextStart) {
  // After each move, as if putting the old set back had begun there.
  for (int step = 2; step < kSteps; ++step) {
    // Steps 2 to 6 are used because the journal is there only from its writing until its drop at
    // step 7.
    SCOPED_TRACE(testing::Message() << "killed at step " << step);
    test::TempDir dir;
    for (const auto& [name, content] : kOldSet) test::write_file(dir / name, content);
    ASSERT_TRUE(change_in_a_child(dir.path(), step));
    const fs::path journal = file_set_journal(dir.path());
    std::string text = test::read_file(journal);
    // The search text with its quotes is 8 characters long, so only the state word is swapped and
    // the file list stays as the killed child wrote it.
    text.replace(text.find("\"commit\""), 8, "\"back\"");
    test::write_file(journal, text);
    start_after_a_kill(dir.path());
    EXPECT_EQ(contents(dir.path()), kOldSet);
  }
}

TEST(FileSetChange, AJournalThatNamesOtherFilesMovesNothing) {
  test::TempDir dir;
  test::write_file(dir / "a", "old a");
  test::write_file(dir / "secret", "keep");
  // In turn: a staged name that is an ordinary file, a target that leaves the folder, and a kept
  // name that starts with b although the target is a. The state is commit, so an accepted entry
  // would be carried forward.
  for (const char* files : {R"([{"target": "a", "staged": "secret", "kept": ""}])",
                            R"([{"target": "../a", "staged": "", "kept": ""}])",
                            R"([{"target": "a", "staged": "", "kept": "b.tmp-1-2"}])"}) {
    test::write_file(file_set_journal(dir.path()), std::string(R"({"state": "commit", "files": )") + files + "}");
    EXPECT_THROW(recover_file_set_changes(dir.path()), std::runtime_error) << files;
    EXPECT_EQ(test::read_file(dir / "a"), "old a");
    EXPECT_EQ(test::read_file(dir / "secret"), "keep");
  }
}

TEST(FileSetChange, AChangeStaysInOneFolder) {
  test::TempDir dir;
  fs::create_directory(dir / "sub");
  FileSetChange change;
  change.replace(dir / "a", "new a", 0600);
  EXPECT_THROW(change.replace(dir / "sub" / "b", "new b", 0600), std::invalid_argument);
  EXPECT_THROW(change.remove(dir / "sub" / "c"), std::invalid_argument);
  // Nothing was committed; rolling back clears the staged copy of a, and the refused calls must
  // have left nothing beside it.
  change.roll_back();
  EXPECT_EQ(contents(dir.path()), (Contents{{"sub", "<folder>"}}));
}

}  // namespace
}  // namespace quillon
