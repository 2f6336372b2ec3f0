#include "RotatingFileHandler.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace quillon {

namespace fs = std::filesystem;

RotatingFileHandler::RotatingFileHandler(fs::path file, std::int64_t max_bytes, int backup_count, bool lazy_open)
    : base_(fs::absolute(std::move(file))), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!lazy_open) open_stream();
}

RotatingFileHandler::~RotatingFileHandler() { close_stream(); }

void RotatingFileHandler::open_stream() {
  if (stream_) return;
  stream_ = std::fopen(base_.c_str(), "ab");
  if (!stream_) {
    throw std::system_error(errno, std::generic_category(), "cannot open log file " + base_.string());
  }
  // A larger buffer, so buffered lines reach the file in few writes.
  std::setvbuf(stream_, nullptr, _IOFBF, 64 * 1024);
  std::error_code ec;
  regular_ = !fs::exists(base_, ec) || fs::is_regular_file(base_, ec);
  const auto bytes = regular_ ? fs::file_size(base_, ec) : 0;
  size_ = ec ? 0 : static_cast<std::int64_t>(bytes);
}

void RotatingFileHandler::close_stream() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
}

bool RotatingFileHandler::should_rollover(const std::string& line_with_end) {
  if (max_bytes_ <= 0) return false;
  open_stream();
  if (!regular_) return false;
  return size_ + static_cast<std::int64_t>(line_with_end.size()) >= max_bytes_;
}

fs::path RotatingFileHandler::shift_backups(const std::string& suffix) {
  auto copy = [&](int i) { return rotation_filename(fs::path(base_.string() + "." + std::to_string(i) + suffix)); };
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
  close_stream();
  if (backup_count_ > 0) {
    fs::path first = shift_backups("");
    if (fs::exists(base_)) fs::rename(base_, first);
  }
  open_stream();
}

void RotatingFileHandler::emit(const std::string& line, bool flush_now) {
  std::lock_guard lock(mutex_);
  std::string text = line + "\n";
  try {
    if (should_rollover(text)) do_rollover();
    open_stream();
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream_);
    size_ += static_cast<std::int64_t>(written);
    if (written != text.size() || (flush_now && std::fflush(stream_) != 0)) {
      throw std::system_error(errno, std::generic_category(), "cannot write log file " + base_.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "--- Logging error ---\n" << e.what() << '\n';
  } catch (...) {
    std::cerr << "--- Logging error ---\n";
  }
}

void RotatingFileHandler::flush() {
  std::lock_guard lock(mutex_);
  if (stream_ && std::fflush(stream_) != 0)
    std::cerr << "--- Logging error ---\ncannot write log file " << base_.string() << '\n';
}

}  // namespace quillon
