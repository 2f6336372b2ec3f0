#include "core/Logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/Constants.h"
#include "core/ProcessInstance.h"
#include "core/RepeatedFailureLog.h"
#include "core/RotatingFileHandler.h"

namespace quillon {

namespace fs = std::filesystem;

void append_escaped_text(std::string& out, std::string_view data) {
  // Runs of plain characters go in whole; only the others one by one.
  std::size_t plain = 0;
  while (plain < data.size()) {
    std::size_t end = plain;
    while (end < data.size()) {
      const auto c = static_cast<unsigned char>(data[end]);
      if (c < 32 || c >= 127 || c == '\\') break;
      ++end;
    }
    out.append(data.data() + plain, end - plain);
    if (end == data.size()) return;
    plain = end + 1;
    const auto c = static_cast<unsigned char>(data[end]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    out.append(hex, 4);
  }
}

std::string escaped_text(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  append_escaped_text(out, data);
  return out;
}

std::string capped_log_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string shown_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escaped_text(text);
  return escaped_text(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace {
std::atomic<std::uint64_t> next_logger_id{1};
// A thread's buffer is handed over early once it holds this much.
constexpr std::size_t kThreadLinesLimit = 8 * 1024;
}  // namespace

// One line of a thread's buffer: this head, then its bytes. A line made by
// its thread has no maker and its bytes are the line with its line feed; a
// packed one has its bytes packed for `make`, which runs at the hand-over.
// Head and bytes lie in one buffer, so a line costs its thread one append.
struct LineHead {
  std::uint32_t size;  // of the bytes after the head
  LoggerClass::Level level;
  LoggerClass::MessageMaker make;
  std::chrono::system_clock::rep when;
};

// Only the owning thread appends; the hand-over (that thread before a
// warning or when the buffer is full, or the flusher) writes and empties it.
struct LoggerClass::ThreadLines {
  // Guards `text`, held only to append a line or to swap the lines out: a
  // slow file never holds up the thread that logs.
  std::mutex mutex;
  std::string text;  // the lines, each a LineHead and its bytes
  // One hand-over at a time, so two cannot reorder the thread's lines;
  // held while the lines taken out are written. Guards `taken_text`.
  std::mutex handing_over;
  std::string taken_text;
};

namespace {

// Appends a line's head with room for its size, which close_line writes.
std::size_t open_line(std::string& text, LoggerClass::Level level, LoggerClass::MessageMaker make,
                      std::chrono::system_clock::time_point when) {
  const std::size_t at = text.size();
  const LineHead head{0, level, make, when.time_since_epoch().count()};
  text.append(reinterpret_cast<const char*>(&head), sizeof head);
  return at;
}

void close_line(std::string& text, std::size_t at) {
  const auto size = static_cast<std::uint32_t>(text.size() - at - sizeof(LineHead));
  std::memcpy(text.data() + at + offsetof(LineHead, size), &size, sizeof size);
}

}  // namespace

LoggerClass::LoggerClass(std::shared_ptr<Clock> repeatsClock)
    : id_(next_logger_id++),
      repeats_(std::make_unique<RepeatedFailureLog>(*this, RepeatedFailureSettings{}, std::move(repeatsClock))) {}

LoggerClass::LoggerClass(LoggerSettings settings)
    : id_(next_logger_id++),
      repeats_(std::make_unique<RepeatedFailureLog>(*this, RepeatedFailureSettings{}, settings.clock)),
      settings_(std::move(settings)) {
  fs::create_directories(settings_.logs_folder);
  const fs::path& folder = settings_.logs_folder;
  handlers_.emplace_back(Level::Debug, std::make_unique<RotatingFileHandler>(folder / "debug.log", settings_.max_bytes,
                                                                              settings_.debug_backups));
  handlers_.emplace_back(Level::Warning, std::make_unique<RotatingFileHandler>(
                                             folder / "warning.log", settings_.max_bytes, settings_.warning_backups));
  // error.log comes into being with the first error.
  handlers_.emplace_back(Level::Error, std::make_unique<RotatingFileHandler>(folder / "error.log", settings_.max_bytes,
                                                                              settings_.error_backups, true));
  flusher_.start();
}

LoggerClass::~LoggerClass() {
  {
    std::lock_guard lock(flush_mutex_);
    stopping_ = true;
  }
  flush_wake_.notify_all();
  flusher_.join();
  flush();
}

void LoggerClass::renew_flusher() {
  {
    std::lock_guard lock(flush_mutex_);
    flusher_.request_renewal();
  }
  flush_wake_.notify_all();
}

void LoggerClass::flush_loop() {
  std::unique_lock lock(flush_mutex_);
  while (!stopping_) {
    // Sleeps until a line is buffered, then gives it the interval at most.
    flush_wake_.wait(lock, [&] { return buffered_.load() || stopping_ || flusher_.renewal_requested(); });
    if (stopping_) break;
    if (buffered_.load()) {
      flush_wake_.wait_for(lock, settings_.flush_interval, [&] { return stopping_; });
      buffered_.store(false);
      lock.unlock();
      flush();
      lock.lock();
    }
    if (flusher_.renewed_here()) return;
  }
}

namespace {
// Trivial, so it stays readable while the thread's other locals end.
thread_local bool thread_slots_gone = false;
}  // namespace

LoggerClass::ThreadLines* LoggerClass::lines_of_this_thread() {
  struct Slot {
    std::uint64_t logger;
    std::shared_ptr<ThreadLines> lines;
  };
  struct Slots {
    std::vector<Slot> list;  // usually one: the process logger's
    ~Slots() { thread_slots_gone = true; }
  };
  // Lines logged from the thread's own exit, after its slots are gone, go
  // out unbuffered.
  if (thread_slots_gone) return nullptr;
  // The last one found, beside the thread's other small state: nearly every
  // line of a thread goes to one logger, and its slot list is cold memory.
  thread_local std::uint64_t last_logger = 0;
  thread_local ThreadLines* last_lines = nullptr;
  if (last_logger == id_ && last_lines) return last_lines;
  thread_local Slots slots;
  for (const auto& slot : slots.list) {
    if (slot.logger == id_) {
      last_logger = id_;
      last_lines = slot.lines.get();
      return last_lines;
    }
  }
  auto lines = std::make_shared<ThreadLines>();
  {
    std::lock_guard lock(threads_mutex_);
    threads_.push_back(lines);
  }
  slots.list.push_back(Slot{id_, lines});
  last_logger = id_;
  last_lines = lines.get();
  return lines.get();
}

namespace {
void append_line_head(std::string& out, std::chrono::system_clock::time_point when, const char* level);

bool breaks_line(char c) { return c == '\n' || c == '\r'; }

// A message on one line: a line break inside it is written as \n or \r, so
// that every entry starts with its time stamp.
void append_on_one_line(std::string& out, std::string_view message) {
  std::size_t from = 0;
  for (std::size_t at = 0; at < message.size(); ++at) {
    if (!breaks_line(message[at])) continue;
    out.append(message, from, at - from);
    out += message[at] == '\n' ? "\\n" : "\\r";
    from = at + 1;
  }
  out.append(message, from);
}

// The taken lines with each packed one made: the buffer the files get.
struct MadeLines {
  std::string text;
  std::vector<std::uint32_t> ends;
};

void make_lines(std::string_view text, MadeLines& made) {
  while (text.size() >= sizeof(LineHead)) {
    LineHead head;
    std::memcpy(&head, text.data(), sizeof head);
    const std::string_view bytes = text.substr(sizeof head, head.size);
    text.remove_prefix(sizeof head + bytes.size());
    if (head.make) {
      const std::chrono::system_clock::time_point when{std::chrono::system_clock::duration(head.when)};
      append_line_head(made.text, when, LoggerClass::level_name(head.level));
      const std::size_t start = made.text.size();
      head.make(made.text, bytes);
      if (std::any_of(made.text.begin() + static_cast<std::ptrdiff_t>(start), made.text.end(), breaks_line)) {
        const std::string message = made.text.substr(start);
        made.text.resize(start);
        append_on_one_line(made.text, message);
      }
      made.text += '\n';
    } else {
      made.text += bytes;
    }
    made.ends.push_back(static_cast<std::uint32_t>(made.text.size()));
  }
}

// A burst does not keep its room for the rest of the thread's life.
void keep_room_bounded(std::string& text) {
  text.clear();
  if (text.capacity() > 4 * kThreadLinesLimit) text.shrink_to_fit();
}
void keep_room_bounded(MadeLines& made) {
  keep_room_bounded(made.text);
  made.ends.clear();
  if (made.ends.capacity() > kThreadLinesLimit / 16) made.ends.shrink_to_fit();
}
}  // namespace

void LoggerClass::hand_over(ThreadLines& lines) {
  std::lock_guard handing(lines.handing_over);
  {
    std::lock_guard lock(lines.mutex);
    if (lines.text.empty()) return;
    // The emptied buffer of the last hand-over takes the new lines' place.
    lines.text.swap(lines.taken_text);
  }
  // The thread that hands over (mostly the flusher) makes the packed lines.
  thread_local MadeLines made;
  make_lines(lines.taken_text, made);
  // Only lines below warning wait: they go to the files of those levels.
  for (auto& [handler_level, handler] : handlers_) {
    if (handler_level <= Level::Debug) handler->emit_lines(made.text, made.ends);
  }
  keep_room_bounded(lines.taken_text);
  keep_room_bounded(made);
}

void LoggerClass::hand_over_all() {
  std::vector<std::shared_ptr<ThreadLines>> all;
  {
    std::lock_guard lock(threads_mutex_);
    // A buffer that only this list still holds belongs to a thread that
    // has ended: written one last time below, then dropped.
    all = threads_;
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(),
                                  [](const std::shared_ptr<ThreadLines>& lines) { return lines.use_count() == 2; }),
                   threads_.end());
  }
  for (const auto& lines : all) hand_over(*lines);
}

bool LoggerClass::repeatable(Level level, std::string_view source, std::string_view kind, const std::string& line) {
  return repeats_->failure(level, source, kind, line);
}

void LoggerClass::flush() {
  repeats_->write_due_summaries();
  hand_over_all();
  for (auto& entry : handlers_) entry.second->flush();
}

const char* LoggerClass::level_name(Level level) {
  static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  return names[static_cast<int>(level)];
}

namespace {

// "YYYY-mm-dd HH:MM:SS,mmm" of `now` into `out` (24 characters); the local
// date and time of the second are worked out once per second and thread.
void append_time_stamp(std::string& out, std::chrono::system_clock::time_point now) {
  // The local date and minute are looked up once a minute per thread: an
  // offset change falls on a minute's start, so within the minute only the
  // seconds move.
  thread_local std::time_t minute_start = -1;
  thread_local char minute_text[40];
  thread_local std::size_t minute_size = 0;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  if (minute_start < 0 || seconds < minute_start || seconds - minute_start >= 60) {
    std::tm local{};
    localtime_r(&seconds, &local);
    minute_size = std::strftime(minute_text, sizeof minute_text, "%Y-%m-%d %H:%M:", &local);
    minute_start = seconds - local.tm_sec;
  }
  out.append(minute_text, minute_size);
  const auto second = static_cast<int>(seconds - minute_start);
  const char digits[6] = {static_cast<char>('0' + second / 10),        static_cast<char>('0' + second % 10), ',',
                          static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
  out.append(digits, sizeof digits);
}

}  // namespace

std::string LoggerClass::time_stamp_now() { return time_stamp_of(std::chrono::system_clock::now()); }

std::string LoggerClass::time_stamp_of(std::chrono::system_clock::time_point when) {
  std::string out;
  append_time_stamp(out, when);
  return out;
}

namespace {
void append_line_head(std::string& out, std::chrono::system_clock::time_point when, const char* level) {
  append_time_stamp(out, when);
  out += " - ";
  out += level;
  out += " - ";
}
void append_line_head(std::string& out, const char* level) {
  append_line_head(out, std::chrono::system_clock::now(), level);
}
}  // namespace

void LoggerClass::write(Level level, const std::string& message) {
  if (handlers_.empty()) return;
  // Before the line: a summary due is older than it.
  repeats_->write_due_summaries();
  ThreadLines* lines = lines_of_this_thread();
  const bool at_once = level >= Level::Warning;
  if (at_once || !lines) {
    // Written now, after the thread's earlier lines.
    if (lines) hand_over(*lines);
    std::string line;
    line.reserve(message.size() + 48);
    append_line_head(line, level_name(level));
    append_on_one_line(line, message);
    for (auto& [handler_level, handler] : handlers_) {
      if (level >= handler_level) handler->emit(line, at_once);
    }
    if (at_once) return;
  } else {
    bool full = false;
    {
      std::lock_guard lock(lines->mutex);
      const auto now = std::chrono::system_clock::now();
      const std::size_t at = open_line(lines->text, level, nullptr, now);
      append_line_head(lines->text, now, level_name(level));
      append_on_one_line(lines->text, message);
      lines->text += '\n';
      close_line(lines->text, at);
      full = lines->text.size() >= kThreadLinesLimit;
    }
    if (full) hand_over(*lines);
  }
  note_buffered();
}

namespace {
using PieceSize = std::uint32_t;

// Writes each piece after its size from `out` on.
char* put_pieces(char* out, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    const auto size = static_cast<PieceSize>(piece.size());
    std::memcpy(out, &size, sizeof size);
    out = std::copy(piece.begin(), piece.end(), out + sizeof size);
  }
  return out;
}

std::size_t pieces_size(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += sizeof(PieceSize) + piece.size();
  return size;
}
}  // namespace

std::string_view LoggerClass::Pieces::next() {
  PieceSize size = 0;
  if (rest_.size() < sizeof size) return {};
  std::memcpy(&size, rest_.data(), sizeof size);
  const std::string_view piece = rest_.substr(sizeof size, size);
  rest_.remove_prefix(std::min(rest_.size(), sizeof size + size));
  return piece;
}

template <class Fill>
void LoggerClass::write_bytes_later(Level level, MessageMaker make, std::size_t size, const Fill& fill) {
  ThreadLines* lines = handlers_.empty() || level >= Level::Warning ? nullptr : lines_of_this_thread();
  if (!lines) {
    std::string packed(size, '\0');
    fill(packed.data());
    std::string message;
    make(message, packed);
    write(level, message);
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(lines->mutex);
    std::string& text = lines->text;
    const std::size_t at = text.size();
    // One growth and plain copies: a traffic line is logged at every
    // exchange, on a thread whose caches went cold while it slept.
    text.resize(at + sizeof(LineHead) + size);
    const LineHead head{static_cast<std::uint32_t>(size), level, make,
                        std::chrono::system_clock::now().time_since_epoch().count()};
    std::memcpy(text.data() + at, &head, sizeof head);
    fill(text.data() + at + sizeof head);
    full = text.size() >= kThreadLinesLimit;
  }
  if (full) hand_over(*lines);
  note_buffered();
}

void LoggerClass::write_made_later(Level level, MessageMaker make, std::string_view packed) {
  write_bytes_later(level, make, packed.size(), [packed](char* out) { std::copy(packed.begin(), packed.end(), out); });
}

void LoggerClass::write_pieces_later(Level level, MessageMaker make, std::initializer_list<std::string_view> pieces) {
  write_bytes_later(level, make, pieces_size(pieces), [pieces](char* out) { put_pieces(out, pieces); });
}

void LoggerClass::note_buffered() {
  // Only the first line after a flush wakes the flusher; the others see the
  // flag set and take no lock.
  if (buffered_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard lock(flush_mutex_);
    if (buffered_.load()) return;
    buffered_.store(true);
  }
  flush_wake_.notify_one();
}

bool LoggerClass::category_enabled(std::string_view logType) const {
  auto it = settings_.categories.find(logType);
  return it == settings_.categories.end() || it->second;
}

namespace {
// The settings of the process logger: one handed in before first use.
using ProcessLogger = ProcessInstance<LoggerClass, LoggerClass*>;
}  // namespace

bool use_process_logger(LoggerClass* instance) { return ProcessLogger::configure(instance); }

LoggerClass& logger() {
  return ProcessLogger::get([](LoggerClass* given) {
    if (given) return given;
    const Constants& c = constants();
    LoggerSettings settings;
    settings.logs_folder = c.basePath / "logs";
    for (const auto& [name, on] : c.loggingConfig) settings.categories[name] = on;
    // Never destroyed: threads may still log while the process ends.
    auto* created = new LoggerClass(std::move(settings));
    created->info("general", "Logger initiallized.");
    return created;
  });
}

}  // namespace quillon
