#pragma once
// A log file that is rotated by size before a line would take it to its
// limit, keeping a fixed number of older copies (name.1 is the newest).
// The handler counts the bytes it writes itself: the file is measured once
// when it is opened, never per line.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

class RotatingFileHandler {
 public:
  // max_bytes <= 0: never rotated. lazy_open: the file is opened with its
  // first line instead of at construction.
  RotatingFileHandler(std::filesystem::path file, std::int64_t max_bytes, int backup_count, bool lazy_open = false);
  virtual ~RotatingFileHandler();
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  // Writes one line (a line feed is added); with `flush_now` false it may
  // stay in the stream's buffer until the next flush. Errors are reported on
  // standard error and the line is lost; nothing is thrown.
  void emit(const std::string& line, bool flush_now = true);
  // Writes several lines at once, each already ending in a line feed,
  // `ends` the end of each in `lines`; rotates between lines as emit does.
  // They stay in the stream's buffer until the next flush.
  void emit_lines(std::string_view lines, const std::vector<std::uint32_t>& ends);
  // Hands buffered lines to the file.
  void flush();

  const std::filesystem::path& file() const { return base_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

 protected:
  // Called under the handler's lock before each line of `line_bytes` bytes
  // (its line feed included).
  virtual bool should_rollover(std::size_t line_bytes);
  virtual void do_rollover();
  virtual std::filesystem::path rotation_filename(const std::filesystem::path& name) const { return name; }
  // Moves each older copy name.i<suffix> to name.(i+1)<suffix>, the oldest
  // dropping out, and removes name.1<suffix>. Returns the freed path of
  // name.1<suffix> for the current file's copy.
  std::filesystem::path shift_backups(const std::string& suffix);

  // Opens the file when it is not open; 0, or the error number. Throws
  // nothing, so a process without free descriptors can still report it.
  int open_stream();
  void close_stream();
  bool is_open() const { return stream_ != nullptr; }
  std::FILE* stream() { return stream_; }
  // Bytes in the current file, counted since it was opened.
  std::int64_t size() const { return size_; }

 private:
  std::filesystem::path base_;
  std::int64_t max_bytes_;
  int backup_count_;
  // Guards the stream and the counts below.
  std::recursive_mutex mutex_;
  std::FILE* stream_ = nullptr;
  std::int64_t size_ = 0;
  // A device or other special file is never rotated.
  bool regular_ = true;
};

}  // namespace quillon
