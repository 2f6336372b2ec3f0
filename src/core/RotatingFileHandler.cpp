/*
 * Appends log lines to a buffered stream and, before a line would bring the counted size to the
 * limit, closes the file, shifts the numbered copies up by one and opens a fresh file. The public
 * writing calls take the lock, and the rollover helpers rely on it being held. Once construction
 * is over, failures to open, rename or write end as text on standard error.
 */
#include "core/RotatingFileHandler.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quillon {

namespace fs = std::filesystem;

namespace {

// Plain C output and no exception: this runs when the process may have no
// descriptor left, where even building an exception object can fail.
void report_logging_error(const std::string& what, int err) {
  char buf[256];
  std::string text = "--- Logging error ---\n" + what;
  // The GNU strerror_r returns the text, which need not lie in buf, so the result is used and not
  // the buffer.
  if (err) text += std::string(": ") + strerror_r(err, buf, sizeof buf);
  text += '\n';
  std::fputs(text.c_str(), stderr);
}

}  // namespace

// The path is made absolute once, so a later change of working directory moves neither the log nor
// its copies.
RotatingFileHandler::RotatingFileHandler(fs::path file, std::int64_t max_bytes, int backup_count, bool lazy_open)
    : base_(fs::absolute(std::move(file))), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (lazy_open) return;
  if (const int err = open_stream()) {
    throw std::system_error(err, std::generic_category(), "cannot open log file " + base_.string());
  }
}

RotatingFileHandler::~RotatingFileHandler() { close_stream(); }

int RotatingFileHandler::open_stream() {
  if (stream_) return 0;
  stream_ = std::fopen(base_.c_str(), "ab");
  // A failure must not come back as 0, which callers read as success.
  if (!stream_) return errno ? errno : EIO;
  // A larger buffer, so buffered lines reach the file in few writes.
  std::setvbuf(stream_, nullptr, _IOFBF, 64 * 1024);
  std::error_code ec;
  regular_ = !fs::exists(base_, ec) || fs::is_regular_file(base_, ec);
  // Append mode keeps what the file already holds, so counting starts from its present size.
  const auto bytes = regular_ ? fs::file_size(base_, ec) : 0;
  size_ = ec ? 0 : static_cast<std::int64_t>(bytes);
  return 0;
}

void RotatingFileHandler::close_stream() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

bool RotatingFileHandler::should_rollover(std::size_t line_bytes) {
  if (max_bytes_ <= 0) return false;
  // A file that cannot be opened is reported by the write itself.
  if (open_stream() != 0 || !regular_) return false;
  // With a limit of 1000 and 990 bytes in the file, a line of 10 bytes, line feed included,
  // rotates first; one of 9 still goes in.
  return size_ + static_cast<std::int64_t>(line_bytes) >= max_bytes_;
}

fs::path RotatingFileHandler::shift_backups(const std::string& suffix) {
  auto copy = [&](int i) { return rotation_filename(fs::path(base_.string() + "." + std::to_string(i) + suffix)); };
  // Goes from the highest number down so that each target is already free or expendable: with
  // three backups, .2 replaces .3, then .1 becomes .2. Counting upwards would overwrite copies not
  // yet moved.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    fs::path source = copy(i), target = copy(i + 1);
    if (fs::exists(source)) {
      if (fs::exists(target)) fs::remove(target);
      fs::rename(source, target);
    }
  }
  fs::path first = copy(1);
  if (fs::exists(first)) fs::remove(first);
  return first;
}

void RotatingFileHandler::do_rollover() {
  // Closing first writes the buffered lines into the old file; a stream left open would follow it
  // to its new name.
  close_stream();
  if (backup_count_ > 0) {
    fs::path first = shift_backups("");
    if (fs::exists(base_)) fs::rename(base_, first);
  }
  // The result can be dropped: the writing methods call open_stream again and report a failure
  // there.
  open_stream();
}

void RotatingFileHandler::emit(const std::string& line, bool flush_now) {
  std::lock_guard lock(mutex_);
  try {
    // The line and its end go to the stream apart: no copy of the line.
    const std::size_t bytes = line.size() + 1;
    if (should_rollover(bytes)) do_rollover();
    if (const int err = open_stream()) {
      report_logging_error("cannot open log file " + base_.string(), err);
      return;
    }
    std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_);
    // The count reaches `bytes` only if both the text and the line feed were accepted.
    if (written == line.size() && std::fputc('\n', stream_) != EOF) ++written;
    size_ += static_cast<std::int64_t>(written);
    if (written != bytes || (flush_now && std::fflush(stream_) != 0)) {
      report_logging_error("cannot write log file " + base_.string(), errno);
    }
  } catch (const std::exception& e) {
    report_logging_error(e.what(), 0);
  } catch (...) {
    report_logging_error("unknown error", 0);
  }
}

void RotatingFileHandler::emit_lines(std::string_view lines, const std::vector<std::uint32_t>& ends) {
  std::lock_guard lock(mutex_);
  try {
    std::size_t begin = 0;
    // For "ab\ncd\n" the ends are 3 and 6, so bytes 0 to 2 are written, then 3 to 5.
    for (const std::uint32_t end : ends) {
      const std::size_t bytes = end - begin;
      if (should_rollover(bytes)) do_rollover();
      if (const int err = open_stream()) {
        report_logging_error("cannot open log file " + base_.string(), err);
        return;
      }
      const std::size_t written = std::fwrite(lines.data() + begin, 1, bytes, stream_);
      size_ += static_cast<std::int64_t>(written);
      if (written != bytes) report_logging_error("cannot write log file " + base_.string(), errno);
      begin = end;
    }
  } catch (const std::exception& e) {
    report_logging_error(e.what(), 0);
  } catch (...) {
    report_logging_error("unknown error", 0);
  }
}

void RotatingFileHandler::flush() {
  std::lock_guard lock(mutex_);
  if (stream_ && std::fflush(stream_) != 0) report_logging_error("cannot write log file " + base_.string(), errno);
}

}  // namespace quillon
