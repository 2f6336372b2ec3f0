#include "core/FileSetChange.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/AtomicFile.h"
#include "core/JsonText.h"

namespace quillon {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJournalName = "file-set-change.journal";
constexpr const char* kForward = "commit";
constexpr const char* kBackward = "back";
// The journal lists a handful of file names; anything larger is not ours.
constexpr std::size_t kJournalBytesLimit = 64 * 1024;

std::mutex hook_mutex;  // guards step_hook
FileSetChange::StepHook step_hook;

void reach_step(int step) {
  FileSetChange::StepHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step);
}

[[noreturn]] void fail(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

// One file of a change as the journal lists it; an empty `staged` removes
// the target, an empty `kept` means there was no old file.
struct Move {
  fs::path target, staged, kept;
};

bool unlink_if_there(const fs::path& file) { return ::unlink(file.c_str()) == 0 || errno == ENOENT; }

// Every move into place. A staged file that is gone was moved already, so
// this may run again after a kill part way. Throws at the first that fails.
void move_forward(const std::vector<Move>& moves, int& step) {
  for (const Move& m : moves) {
    if (m.staged.empty()) {
      if (!unlink_if_there(m.target)) fail("cannot remove", m.target);
    } else if (::rename(m.staged.c_str(), m.target.c_str()) != 0 && errno != ENOENT) {
      fail("cannot replace", m.target);
    }
    reach_step(++step);
  }
}

// The old files back in place and the staged ones gone; may run again
// after a kill part way. Returns false when some old file could not be put back.
bool move_back(const std::vector<Move>& moves) noexcept {
  bool whole = true;
  for (const Move& m : moves) {
    if (m.kept.empty()) {
      // No old file: the target was made by the change, or not yet.
      whole = unlink_if_there(m.target) && whole;
    } else if (::access(m.kept.c_str(), F_OK) == 0) {
      // Still the same file when the target was never replaced: the rename
      // does nothing then, and the extra name goes.
      whole = ::rename(m.kept.c_str(), m.target.c_str()) == 0 && whole;
      unlink_if_there(m.kept);
    }
    if (!m.staged.empty()) unlink_if_there(m.staged);
  }
  return whole;
}

void drop_kept(const std::vector<Move>& moves) noexcept {
  for (const Move& m : moves) {
    if (!m.kept.empty()) unlink_if_there(m.kept);
  }
}

std::string journal_text(const char* state, const std::vector<Move>& moves) {
  Json files = Json::array();
  for (const Move& m : moves) {
    files.push_back(Json{{"target", m.target.filename().string()},
                         {"staged", m.staged.filename().string()},
                         {"kept", m.kept.filename().string()}});
  }
  return to_file_text(Json{{"state", state}, {"files", files}});
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The journal's moves, each name checked to be one of the writer's own
// beside its target, so that no journal can move any other file.
std::vector<Move> read_journal(const fs::path& journal, std::string& state) {
  std::ifstream in(journal, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + journal.string());
  std::string text(kJournalBytesLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kJournalBytesLimit) throw std::runtime_error("the journal is too large");
  const Json parsed = parse_json_text(text);
  const Json* files = parsed.is_object() && parsed.contains("files") ? &parsed["files"] : nullptr;
  state = parsed.is_object() ? parsed.value("state", "") : "";
  if ((state != kForward && state != kBackward) || !files || !files->is_array()) {
    throw std::runtime_error("the journal does not say what to do");
  }
  const fs::path folder = journal.parent_path();
  std::vector<Move> moves;
  for (const Json& file : *files) {
    if (!file.is_object()) throw std::runtime_error("the journal lists a file that is no object");
    const std::string target = file.value("target", "");
    const std::string staged = file.value("staged", "");
    const std::string kept = file.value("kept", "");
    const bool ours = plain_name(target) && (staged.empty() || is_unfinished_write_name(staged, target)) &&
                      (kept.empty() || is_unfinished_write_name(kept, target));
    if (!ours) throw std::runtime_error("the journal names a file that is not part of a change");
    moves.push_back(Move{folder / target, staged.empty() ? fs::path() : folder / staged,
                         kept.empty() ? fs::path() : folder / kept});
  }
  return moves;
}

}  // namespace

fs::path file_set_journal(const fs::path& folder) { return (folder.empty() ? fs::path(".") : folder) / kJournalName; }

void FileSetChange::set_step_hook(StepHook hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

FileSetChange::~FileSetChange() {
  if (committed_) {
    finish();
  } else {
    roll_back();
  }
}

void FileSetChange::add(Entry entry) {
  if (!entries_.empty() && entry.target.parent_path() != entries_.front().target.parent_path()) {
    if (!entry.temp.empty()) ::unlink(entry.temp.c_str());
    throw std::invalid_argument("a file set change stays in one folder: " + entry.target.string());
  }
  entries_.push_back(std::move(entry));
}

void FileSetChange::replace(const fs::path& target, const std::string& content, mode_t mode) {
  Entry e;
  e.target = target;
  e.temp = write_temp_beside(target, content, mode);
  add(std::move(e));
}

void FileSetChange::remove(const fs::path& target) {
  Entry e;
  e.target = target;
  add(std::move(e));
}

fs::path FileSetChange::staged(const fs::path& target) const {
  for (const Entry& e : entries_) {
    if (e.target == target) return e.temp;
  }
  return target;
}

fs::path FileSetChange::journal() const { return file_set_journal(entries_.front().target.parent_path()); }

void FileSetChange::write_journal(const char* state) const {
  std::vector<Move> moves;
  for (const Entry& e : entries_) moves.push_back(Move{e.target, e.temp, e.had_old ? e.kept : fs::path()});
  // Flushed and renamed into place, its folder synced: the temporary files
  // and kept names it lists are lasting before it is.
  write_file_atomically(journal(), journal_text(state, moves), 0600);
}

void FileSetChange::commit() {
  if (entries_.empty()) {
    committed_ = true;
    return;
  }
  int step = 0;
  try {
    for (Entry& e : entries_) {
      // A hard link keeps the old file whole under a temporary name: the
      // rename below replaces only the name.
      e.kept = unfinished_write_name(e.target);
      e.had_old = ::link(e.target.c_str(), e.kept.c_str()) == 0;
      if (!e.had_old && errno != ENOENT) fail("cannot keep the old", e.target);
    }
    reach_step(++step);
    write_journal(kForward);
    journal_written_ = true;
    reach_step(++step);
    std::vector<Move> moves;
    for (const Entry& e : entries_) moves.push_back(Move{e.target, e.temp, e.had_old ? e.kept : fs::path()});
    move_forward(moves, step);
    sync_folder_of(entries_.front().target);
  } catch (...) {
    undo();
    throw;
  }
  for (Entry& e : entries_) e.temp.clear();  // moved
  committed_ = true;
}

void FileSetChange::undo() noexcept {
  if (!journal_written_) {
    // No target was touched: only the kept names and the staged files go.
    for (const Entry& e : entries_) {
      if (e.had_old) unlink_if_there(e.kept);
      if (!e.temp.empty()) unlink_if_there(e.temp);
    }
    entries_.clear();
    committed_ = false;
    return;
  }
  std::vector<Move> moves;
  for (const Entry& e : entries_) moves.push_back(Move{e.target, e.temp, e.had_old ? e.kept : fs::path()});
  // A kill while the old files go back finishes putting them back.
  try {
    write_journal(kBackward);
  } catch (const std::exception&) {
    // Put back at once all the same.
  }
  move_back(moves);
  sync_folder_of(entries_.front().target);
  unlink_if_there(journal());
  sync_folder_of(entries_.front().target);
  entries_.clear();
  committed_ = false;
  journal_written_ = false;
}

void FileSetChange::roll_back() noexcept {
  if (entries_.empty()) return;
  if (committed_) {
    undo();
    return;
  }
  for (const Entry& e : entries_) {
    if (!e.temp.empty()) unlink_if_there(e.temp);
  }
  entries_.clear();
}

void FileSetChange::finish() noexcept {
  if (!entries_.empty() && journal_written_) {
    // The journal goes first: from here the new set stands alone.
    unlink_if_there(journal());
    sync_folder_of(entries_.front().target);
    reach_step(static_cast<int>(entries_.size()) + 3);
    for (const Entry& e : entries_) {
      if (e.had_old) unlink_if_there(e.kept);
    }
  }
  entries_.clear();
  committed_ = false;
  journal_written_ = false;
}

std::vector<std::string> recover_file_set_changes(const fs::path& folder) {
  std::vector<std::string> done;
  const fs::path journal = file_set_journal(folder);
  std::error_code ec;
  if (fs::exists(journal, ec)) {
    std::string state;
    std::vector<Move> moves;
    try {
      moves = read_journal(journal, state);
    } catch (const std::exception& e) {
      throw std::runtime_error("The file change journal " + journal.string() + " cannot be used (" + e.what() +
                               "); it and the files it names are left as they are");
    }
    bool forward = state == kForward;
    if (forward) {
      try {
        int step = 0;
        move_forward(moves, step);
        drop_kept(moves);
        done.emplace_back("Finished a settings change that was cut short (" + std::to_string(moves.size()) + " files)");
      } catch (const std::system_error& e) {
        done.emplace_back(std::string("A settings change that was cut short cannot be finished (") + e.what() +
                          "): undone");
        forward = false;
      }
    }
    if (!forward) {
      const bool whole = move_back(moves);
      done.emplace_back(whole ? "Undid a settings change that was cut short"
                              : "Undid a settings change that was cut short, but not every old file could be put back");
    }
    sync_folder_of(journal);
    unlink_if_there(journal);
    sync_folder_of(journal);
  }
  for (const auto& left : remove_unfinished_writes({journal})) {
    done.push_back("Removed an unfinished journal " + left.filename().string());
  }
  return done;
}

}  // namespace quillon
