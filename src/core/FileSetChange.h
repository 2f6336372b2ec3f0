#pragma once
// A change to several files that lands whole or not at all: each new content
// is written to a flushed temporary file beside its target and can be
// checked there; `commit` then moves every change into place, and a failure
// part way (or a later `roll_back`) puts the old files back. What is not
// committed is removed when the object goes.
#include <sys/types.h>

#include <filesystem>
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
  // temporary file cannot be written.
  void replace(const std::filesystem::path& target, const std::string& content, mode_t mode);
  // `target` is removed at commit (nothing happens when it does not exist).
  void remove(const std::filesystem::path& target);
  // Where `target`'s content lies as staged: the temporary file, "" when it
  // is to be removed, `target` itself when it is not part of the change.
  std::filesystem::path staged(const std::filesystem::path& target) const;

  // Moves every change into place; the old files are kept aside until
  // `finish` or `roll_back`. Throws std::system_error after putting back
  // what it had moved.
  void commit();
  // After a commit: the old files back in place.
  void roll_back() noexcept;
  // After a commit: the old files are dropped; the change stays.
  void finish() noexcept;

 private:
  struct Entry {
    std::filesystem::path target;
    std::filesystem::path temp;  // empty: remove the target
    std::filesystem::path kept;  // the old file aside, during a commit
    bool had_old = false;
    bool moved = false;
  };
  std::vector<Entry> entries_;
  bool committed_ = false;
};

}  // namespace quillon
