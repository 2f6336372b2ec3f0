#pragma once
// A change to several files of one folder that lands whole or not at all,
// also across a kill at any instant: each new content is written to a
// flushed temporary file beside its target and can be checked there.
// `commit` keeps every old file under a temporary name (a hard link), writes
// a journal that lists the moves, then moves every change into place. The
// next start (`recover_file_set_changes`) finishes a change whose journal
// says so and undoes one whose journal says so; without a journal no target
// was touched. What is not committed is removed when the object goes.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillon {

class FileSetChange {
 public:
  FileSetChange() = default;
  ~FileSetChange();
  FileSetChange(const FileSetChange&) = delete;
  FileSetChange& operator=(const FileSetChange&) = delete;

  // `target` gets `content` at commit. Throws std::system_error when the
  // temporary file cannot be written, std::invalid_argument for a target
  // outside the folder of the first.
  void replace(const std::filesystem::path& target, const std::string& content, mode_t mode);
  // `target` is removed at commit (nothing happens when it does not exist).
  void remove(const std::filesystem::path& target);
  // Where `target`'s content lies as staged: the temporary file, "" when it
  // is to be removed, `target` itself when it is not part of the change.
  std::filesystem::path staged(const std::filesystem::path& target) const;

  // Moves every change into place; the old files and the journal are kept
  // until `finish` or `roll_back`. Throws std::system_error after putting
  // back what it had moved.
  void commit();
  // After a commit: the old files back in place.
  void roll_back() noexcept;
  // After a commit: the old files and the journal are dropped; the change stays.
  void finish() noexcept;

  // Tests stop a commit between its steps (the step's number, from 1) to
  // see what a kill there leaves; empty in the running program.
  using StepHook = std::function<void(int step)>;
  static void set_step_hook(StepHook hook);

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path temp;  // empty: remove the target
    std::filesystem::path kept;  // the old file under a temporary name, during a commit
    bool had_old = false;
  };
  void add(Entry entry);
  std::filesystem::path journal() const;
  void write_journal(const char* state) const;
  void undo() noexcept;

  std::vector<Entry> entries_;
  bool committed_ = false;
  bool journal_written_ = false;
};

// The journal of the changes in `folder` (one at a time per folder).
std::filesystem::path file_set_journal(const std::filesystem::path& folder);

// Start-up, before anything reads the files of `folder` and while no other
// process writes them: a change cut short is finished or undone as its
// journal says. Returns one line per thing done, for the log; throws
// std::runtime_error when the journal cannot be read (it is left then).
std::vector<std::string> recover_file_set_changes(const std::filesystem::path& folder);

}  // namespace quillon
