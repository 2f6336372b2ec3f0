#pragma once
// The process-wide logger. Callers pass any number of values; they are
// turned into text and joined with single blanks. Lines go to
// logs/debug.log (every level), logs/warning.log (warnings and errors) and
// logs/error.log (errors), each rotated by size.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/JsonText.h"
#include "core/Notifier.h"
#include "core/Numbers.h"
#include "core/RenewableThread.h"

namespace quillon {

class Clock;
class RepeatedFailureLog;
class RotatingFileHandler;

// Outside text (names, serials, codes, commands) as a log line shows it:
// backslash, tab, line feed and carriage return as \\ \t \n \r, every other
// byte outside printable ASCII as \xNN, so no peer can forge a line.
std::string escaped_text(std::string_view data);
void append_escaped_text(std::string& out, std::string_view data);

// Logged request and reply texts stop after this many characters.
inline constexpr std::size_t kLoggedTextLimit = 1000;
// `text` when it is short enough, else its first `limit` characters, "..."
// and the full length.
std::string capped_log_text(std::string_view text, std::size_t limit = kLoggedTextLimit);

// A value from outside (a host, a topic) in a log or failure line: escaped,
// and past `limit` bytes cut, with its full length: "abc... (70000 bytes)".
std::string shown_text(std::string_view text, std::size_t limit = 64);

template <class T>
struct is_log_optional : std::false_type {};
template <class T>
struct is_log_optional<std::optional<T>> : std::true_type {};

// Text form of a real number in log lines: 45.0, 0.1, nan, inf.
inline std::string log_real_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return double_text(value);
}

// Text form of one log argument: booleans True/False, none (nullptr, an
// empty optional, a null Json) None, errors their message, reals in their
// shortest form with a point, Json in the reply form, paths unquoted. Texts
// and whole numbers are appended directly (a stream only for other types).
template <class T>
void append_log_part(std::string& out, const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    out += value ? "True" : "False";
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    out += "None";
  } else if constexpr (is_log_optional<U>::value) {
    if (value) {
      append_log_part(out, *value);
    } else {
      out += "None";
    }
  } else if constexpr (std::is_floating_point_v<U>) {
    out += log_real_text(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, Json>) {
    if (value.is_null()) {
      out += "None";
    } else if (value.is_string()) {
      out += value.template get_ref<const std::string&>();
    } else {
      out += to_reply_text(value);
    }
  } else if constexpr (std::is_same_v<U, std::filesystem::path>) {
    out += value.string();
  } else if constexpr (std::is_base_of_v<std::exception, U>) {
    out += value.what();
  } else if constexpr (std::is_same_v<U, signed char> || std::is_same_v<U, unsigned char>) {
    out += std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_same_v<U, char>) {
    out += value;
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(value);
  } else if constexpr (std::is_array_v<T>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // A stream writes nothing for a null text.
    if (value) out += value;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(value);
  } else {
    std::ostringstream stream;
    stream << value;
    out += stream.str();
  }
}

template <class... Args>
std::string join_log_parts(const Args&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), append_log_part(out, args), first = false), ...);
  return out;
}

// Where the logger writes and how it rotates; the defaults are the service's.
struct LoggerSettings {
  std::filesystem::path logs_folder;
  std::int64_t max_bytes = 52428800;
  int debug_backups = 2;
  int warning_backups = 1;
  int error_backups = 1;
  // Switches of the info categories; a category not listed counts as on.
  std::map<std::string, bool, std::less<>> categories;
  // Lines below warning wait in the threads' buffers at most this long,
  // so a busy gateway hands them over in a few large batches rather than
  // many small ones; warnings and errors are written at once.
  std::chrono::milliseconds flush_interval{1000};
  // Times the summaries of repeated failures; null: the host clock.
  std::shared_ptr<Clock> clock;
};

class LoggerClass : public NotifierInterface {
 public:
  enum class Level { Debug, Info, Warning, Error };

  // Writes nowhere: a base for loggers that override `write`. `repeatsClock`
  // times the summaries of repeated failures (null: the host clock).
  explicit LoggerClass(std::shared_ptr<Clock> repeatsClock = nullptr);
  // Creates the folder and opens debug.log and warning.log; throws when it
  // cannot. Starts the thread that flushes buffered lines.
  explicit LoggerClass(LoggerSettings settings);
  // Flushes what is buffered.
  ~LoggerClass() override;

  template <class... Args>
  void debug(const Args&... args) { write(Level::Debug, join_log_parts(args...)); }
  // A message the caller built is written as it is, without joining a copy.
  void debug(const std::string& message) { write(Level::Debug, message); }
  // `logType` is the category ("readWrite", "connection", ...); switched-off
  // categories are not written, and their message is not even built.
  template <class... Args>
  void info(std::string_view logType, const Args&... args) {
    if (category_enabled(logType)) write(Level::Info, join_log_parts(args...));
  }
  void info(std::string_view logType, const std::string& message) {
    if (category_enabled(logType)) write(Level::Info, message);
  }
  template <class... Args>
  void warning(const Args&... args) { write(Level::Warning, join_log_parts(args...)); }
  void warning(const std::string& message) { write(Level::Warning, message); }
  template <class... Args>
  void error(const Args&... args) { write(Level::Error, join_log_parts(args...)); }
  void error(const std::string& message) { write(Level::Error, message); }

  // A failure that one outside party (`source`: a client, a channel, an
  // instrument) can repeat at will: the first few of `kind` from `source`
  // are written as `line`, the rest counted and summed up once a minute.
  // Returns whether the line was written (false: counted).
  bool repeatable(Level level, std::string_view source, std::string_view kind, const std::string& line);
  bool repeatable_error(std::string_view source, std::string_view kind, const std::string& line) {
    return repeatable(Level::Error, source, kind, line);
  }
  bool repeatable_warning(std::string_view source, std::string_view kind, const std::string& line) {
    return repeatable(Level::Warning, source, kind, line);
  }
  RepeatedFailureLog& repeats() { return *repeats_; }

  // Status notifier: the text becomes an info line of the category "general".
  void addMessage(const std::string& m) override { info("general", m); }

  // One record: time stamp now, then each file whose level it reaches.
  virtual void write(Level level, const std::string& message);

  // Makes a line's message from the bytes its writer packed for it.
  using MessageMaker = void (*)(std::string& out, std::string_view packed);
  // A line whose message `make` writes from a copy of `packed` later, on
  // the thread that hands the lines to the files, so that the writing thread
  // copies the bytes instead of formatting them. Its time stamp and its
  // place among the thread's lines are taken now. Warnings and errors, and
  // a logger without files of its own (a base for `write`), make the
  // message at once and go through `write`.
  void write_made_later(Level level, MessageMaker make, std::string_view packed);
  // The same with `pieces`, each kept after its size and copied into the
  // thread's buffer in one step; `make` reads them back with Pieces.
  void write_pieces_later(Level level, MessageMaker make, std::initializer_list<std::string_view> pieces);
  // The pieces of a line of write_pieces_later, read in their order.
  class Pieces {
   public:
    explicit Pieces(std::string_view packed) : rest_(packed) {}
    // The next piece; empty after the last.
    std::string_view next();
    // The next piece as a flag: set when not empty.
    bool next_flag() { return !next().empty(); }

   private:
    std::string_view rest_;
  };
  // Hands every buffered line to its file (the exit path calls it).
  virtual void flush();
  // Passes the flushing to a fresh thread, so that what the old one's
  // allocator cache holds goes back (after a crowd of threads has ended).
  void renew_flusher();
  virtual bool category_enabled(std::string_view logType) const;

  static const char* level_name(Level level);
  // "YYYY-mm-dd HH:MM:SS,mmm" in local time, milliseconds cut.
  static std::string time_stamp_now();
  static std::string time_stamp_of(std::chrono::system_clock::time_point when);

 private:
  // The lines below warning of one writing thread, formatted and waiting to
  // be handed to the files in the thread's order.
  struct ThreadLines;
  // Null once the thread is ending.
  ThreadLines* lines_of_this_thread();
  // Buffers a line of `size` bytes that `fill(char* out)` writes, for `make`.
  template <class Fill>
  void write_bytes_later(Level level, MessageMaker make, std::size_t size, const Fill& fill);
  // Wakes the flusher for the first line buffered after a flush.
  void note_buffered();
  // Writes a thread's waiting lines to the files and empties its buffer.
  void hand_over(ThreadLines& lines);
  void hand_over_all();
  void flush_loop();

  // Tells this logger's buffers apart in a thread's list of them.
  const std::uint64_t id_;
  // Summed up at the next line written (or flush) once their window is over.
  const std::unique_ptr<RepeatedFailureLog> repeats_;
  LoggerSettings settings_;
  std::vector<std::pair<Level, std::unique_ptr<RotatingFileHandler>>> handlers_;
  // Guards `threads_`: taken by a thread's first line and by the hand-over
  // of every buffer, never per line.
  std::mutex threads_mutex_;
  std::vector<std::shared_ptr<ThreadLines>> threads_;
  // Guards `stopping_` and the setting of `buffered_` (read without it by
  // writers that find it set); the flusher waits on `flush_wake_`.
  std::mutex flush_mutex_;
  std::condition_variable flush_wake_;
  std::atomic<bool> buffered_{false};
  bool stopping_ = false;
  RenewableThread flusher_{[this] { flush_loop(); }};
};

// The one process logger, on the data folder's "logs" folder. Its first
// line of the run is "Logger initiallized.".
LoggerClass& logger();
// Makes `instance` the process logger; only before the first logger() call
// (fuzz targets, which must not write log files). Returns whether it took.
bool use_process_logger(LoggerClass* instance);

}  // namespace quillon
