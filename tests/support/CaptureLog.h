#pragma once
// A logger that keeps its lines, for tests of what the device layer logs.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Logger.h"

namespace quillon::test {

class CaptureLog : public LoggerClass {
 public:
  using Line = std::pair<Level, std::string>;

  void write(Level level, const std::string& message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, message);
  }
  bool category_enabled(std::string_view logType) const override { return logType != off_; }

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts(Level level) const {
    std::vector<std::string> out;
    for (const auto& [l, text] : lines()) {
      if (l == level) out.push_back(text);
    }
    return out;
  }
  int count_containing(const std::string& part) const {
    int n = 0;
    for (const auto& line : lines()) n += line.second.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool has(Level level, const std::string& text) const {
    const auto all = texts(level);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  void switch_off(std::string category) { off_ = std::move(category); }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::string off_ = "\x01none";
};

}  // namespace quillon::test
