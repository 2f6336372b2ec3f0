#pragma once
// A log file that is rotated by size before a line would take it to its
// limit, keeping a fixed number of older copies (name.1 is the newest).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace quillon {

class RotatingFileHandler {
 public:
  // max_bytes <= 0: never rotated. lazy_open: the file is opened with its
  // first line instead of at construction.
  RotatingFileHandler(std::filesystem::path file, std::int64_t max_bytes, int backup_count, bool lazy_open = false);
  virtual ~RotatingFileHandler();
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  // Writes one line (a line feed is added) and flushes it. Errors are
  // reported on standard error and the line is lost; nothing is thrown.
  void emit(const std::string& line);

  const std::filesystem::path& file() const { return base_; }
  std::int64_t max_bytes() const { return max_bytes_; }
  int backup_count() const { return backup_count_; }

 protected:
  // Called under the handler's lock before each line.
  virtual bool should_rollover(const std::string& line_with_end);
  virtual void do_rollover();
  virtual std::filesystem::path rotation_filename(const std::filesystem::path& name) const { return name; }
  // Moves each older copy name.i<suffix> to name.(i+1)<suffix>, the oldest
  // dropping out, and removes name.1<suffix>. Returns the freed path of
  // name.1<suffix> for the current file's copy.
  std::filesystem::path shift_backups(const std::string& suffix);

  void open_stream();
  void close_stream();
  bool is_open() const { return stream_ != nullptr; }
  std::FILE* stream() { return stream_; }

 private:
  std::filesystem::path base_;
  std::int64_t max_bytes_;
  int backup_count_;
  std::FILE* stream_ = nullptr;
  // Of the open file: a regular file, and its length with the lines written.
  bool regular_ = false;
  std::int64_t size_ = 0;
  std::recursive_mutex mutex_;
};

}  // namespace quillon
