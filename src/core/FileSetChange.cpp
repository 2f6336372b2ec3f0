#include "core/FileSetChange.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/AtomicFile.h"

namespace quillon {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

FileSetChange::~FileSetChange() {
  if (committed_) {
    finish();
  } else {
    roll_back();
  }
}

void FileSetChange::replace(const fs::path& target, const std::string& content, mode_t mode) {
  Entry e;
  e.target = target;
  e.temp = write_temp_beside(target, content, mode);
  entries_.push_back(std::move(e));
}

void FileSetChange::remove(const fs::path& target) {
  Entry e;
  e.target = target;
  entries_.push_back(std::move(e));
}

fs::path FileSetChange::staged(const fs::path& target) const {
  for (const Entry& e : entries_) {
    if (e.target == target) return e.temp;
  }
  return target;
}

void FileSetChange::commit() {
  for (Entry& e : entries_) {
    // A hard link keeps the old file whole under a temporary name: the
    // rename below replaces only the name, and a start after a crash
    // removes the leftover as an unfinished write.
    e.kept = unfinished_write_name(e.target);
    e.had_old = ::link(e.target.c_str(), e.kept.c_str()) == 0;
    bool done = e.had_old || errno == ENOENT;
    if (done) {
      done = e.temp.empty() ? (::unlink(e.target.c_str()) == 0 || errno == ENOENT)
                            : ::rename(e.temp.c_str(), e.target.c_str()) == 0;
    }
    if (!done) {
      const int saved = errno;
      const fs::path target = e.target;
      roll_back();
      errno = saved;
      fail("cannot replace", target);
    }
    e.moved = true;
    e.temp.clear();  // renamed
  }
  committed_ = true;
  if (!entries_.empty()) sync_folder_of(entries_.front().target);
}

void FileSetChange::roll_back() noexcept {
  for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
    if (e->moved) {
      if (e->had_old) {
        ::rename(e->kept.c_str(), e->target.c_str());
      } else {
        ::unlink(e->target.c_str());
      }
    } else {
      if (e->had_old) ::unlink(e->kept.c_str());
      if (!e->temp.empty()) ::unlink(e->temp.c_str());
    }
  }
  if (committed_ && !entries_.empty()) sync_folder_of(entries_.front().target);
  entries_.clear();
  committed_ = false;
}

void FileSetChange::finish() noexcept {
  for (const Entry& e : entries_) {
    if (e.had_old) ::unlink(e.kept.c_str());
  }
  entries_.clear();
  committed_ = false;
}

}  // namespace quillon
