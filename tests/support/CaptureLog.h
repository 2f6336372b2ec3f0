#pragma once
// The tests' recording logger: keeps every line with its level, answers
// questions about them, and wakes whoever waits for a line.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "support/Eventually.h"

namespace quillon::test {

class CaptureLog : public LoggerClass {
 public:
  // `repeatsClock` times the summaries of repeated failures (null: the host clock).
  explicit CaptureLog(std::shared_ptr<Clock> repeatsClock = nullptr) : LoggerClass(std::move(repeatsClock)) {}

  struct Line {
    Level level;
    std::string text;
    // "INFO text", as the log files name the level.
    std::string formatted() const { return std::string(level_name(level)) + " " + text; }
  };

  void write(Level level, const std::string& message) override {
    changes_.update([&] { lines_.push_back({level, message}); });
  }
  bool category_enabled(std::string_view logType) const override { return logType != off_; }
  // Lines of this category are not written from now on.
  void switch_off(std::string category) { off_ = std::move(category); }

  std::vector<Line> lines() const {
    return changes_.read([&] { return lines_; });
  }
  std::size_t size() const {
    return changes_.read([&] { return lines_.size(); });
  }
  // Each line as "LEVEL text".
  std::vector<std::string> formatted() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.formatted());
    return out;
  }
  // Lines whose "LEVEL text" form starts with `prefix`.
  std::size_t count_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : formatted()) n += std::string_view(line).starts_with(prefix) ? 1 : 0;
    return n;
  }
  // The texts of one level.
  std::vector<std::string> texts(Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }
  // Every text, one a line: for failure messages and searches across lines.
  std::string all() const {
    std::string out;
    for (const auto& line : lines()) out += line.text + "\n";
    return out;
  }
  int count_containing(std::string_view part) const {
    int n = 0;
    for (const auto& line : lines()) n += line.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view part) const { return count_containing(part) > 0; }
  // A line of `level` that is exactly `text`.
  bool has(Level level, std::string_view text) const {
    for (const auto& line : lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }
  // A line of `level` that starts with `prefix`.
  bool has_prefix(Level level, std::string_view prefix) const {
    for (const auto& line : lines()) {
      if (line.level == level && std::string_view(line.text).starts_with(prefix)) return true;
    }
    return false;
  }
  // Waits until a line contains `part`.
  bool wait_for_line(std::string_view part, std::chrono::milliseconds limit = kWaitLimit) const {
    return changes_.wait_for(
        [&] {
          for (const auto& line : lines_) {
            if (line.text.find(part) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  void clear() {
    changes_.update([&] { lines_.clear(); });
  }

 private:
  Changes changes_;
  std::vector<Line> lines_;  // guarded by changes_
  std::string off_ = "\x01none";
};

}  // namespace quillon::test
