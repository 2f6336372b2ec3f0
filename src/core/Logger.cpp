#include "core/Logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/Constants.h"
#include "core/ProcessInstance.h"
#include "core/RotatingFileHandler.h"

namespace quillon {

namespace fs = std::filesystem;

std::string escaped_text(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 32 || c >= 127) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string capped_log_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "... (" + std::to_string(text.size()) + " characters)";
}

LoggerClass::LoggerClass() = default;

LoggerClass::LoggerClass(LoggerSettings settings) : settings_(std::move(settings)) {
  fs::create_directories(settings_.logs_folder);
  const fs::path& folder = settings_.logs_folder;
  handlers_.emplace_back(Level::Debug, std::make_unique<RotatingFileHandler>(folder / "debug.log", settings_.max_bytes,
                                                                              settings_.debug_backups));
  handlers_.emplace_back(Level::Warning, std::make_unique<RotatingFileHandler>(
                                             folder / "warning.log", settings_.max_bytes, settings_.warning_backups));
  // error.log comes into being with the first error.
  handlers_.emplace_back(Level::Error, std::make_unique<RotatingFileHandler>(folder / "error.log", settings_.max_bytes,
                                                                              settings_.error_backups, true));
  flusher_ = std::thread([this] { flush_loop(); });
}

LoggerClass::~LoggerClass() {
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(flush_mutex_);
      stopping_ = true;
    }
    flush_wake_.notify_all();
    flusher_.join();
  }
  flush();
}

void LoggerClass::flush_loop() {
  std::unique_lock lock(flush_mutex_);
  while (!stopping_) {
    // Sleeps until a line is buffered, then gives it the interval at most.
    flush_wake_.wait(lock, [&] { return buffered_.load() || stopping_; });
    if (stopping_) break;
    flush_wake_.wait_for(lock, settings_.flush_interval, [&] { return stopping_; });
    buffered_.store(false);
    lock.unlock();
    flush();
    lock.lock();
  }
}

void LoggerClass::flush() {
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
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[40];
  thread_local std::size_t cached_size = 0;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  if (seconds != cached_second) {
    std::tm local{};
    localtime_r(&seconds, &local);
    cached_size = std::strftime(cached_text, sizeof cached_text, "%Y-%m-%d %H:%M:%S", &local);
    cached_second = seconds;
  }
  out.append(cached_text, cached_size);
  const char digits[4] = {',', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                          static_cast<char>('0' + millis % 10)};
  out.append(digits, 4);
}

}  // namespace

std::string LoggerClass::time_stamp_now() { return time_stamp_of(std::chrono::system_clock::now()); }

std::string LoggerClass::time_stamp_of(std::chrono::system_clock::time_point when) {
  std::string out;
  append_time_stamp(out, when);
  return out;
}

void LoggerClass::write(Level level, const std::string& message) {
  if (handlers_.empty()) return;
  std::string line;
  line.reserve(message.size() + 48);
  append_time_stamp(line, std::chrono::system_clock::now());
  line += " - ";
  line += level_name(level);
  line += " - ";
  line += message;
  const bool at_once = level >= Level::Warning;
  for (auto& [handler_level, handler] : handlers_) {
    if (level >= handler_level) handler->emit(line, at_once);
  }
  if (at_once) return;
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
